#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "foundation/GSysCriticalSection.h"
#include "foundation/Pool_Static.h"
#include "settings/IniFile.h"

// The program's settings: sections of key/value texts, read from an INI file
// once and written back in one piece by Save. Names are compared byte by byte
// (letter case matters; upper case sorts first).
class Setup2 {
public:
    // An empty value counts as absent when the file is written.
    class Value : public std::string {
    public:
        Value() = default;
        explicit Value(std::string text) : std::string(std::move(text)) {}
    };

    Setup2() = default;
    Setup2(const Setup2&) = delete;
    Setup2& operator=(const Setup2&) = delete;
    ~Setup2() = default;

    // Load(path) when a file exists there; otherwise throws ESETException
    // "<path> - not found" and leaves the store as it was.
    void Open(const std::string& path);
    // Binds the store to path, also when no file exists there, and reads
    // every section, key and value of the file into the store.
    void Load(const std::string& path);
    // Null when the section or key is absent.
    const Value* Find(const std::string& section, const std::string& key) const;
    // Stores text when the key is absent or replace is true; returns the
    // stored value either way.
    const Value* ValueOf(const std::string& section, const std::string& key,
                         const std::string& text, bool replace);
    // Rewrites the file through a temporary file in the same directory, so a
    // failed save leaves the previous file whole. Throws EIniFileException
    // "init not opened" on any failure, also before a Load, and writes nothing
    // over a file the Load refused to read (LoadProblem).
    void Save();

    // The text Save writes.
    std::string Text() const;
    // Why the last Load found no usable file (not a regular file, too big);
    // empty when it read one or there was none.
    std::string LoadProblem() const { return ini_ ? ini_->Problem() : std::string(); }

private:
    template <class K, class V>
    using PooledMap =
        std::map<K, V, std::less<std::string>, gallocator_static<std::pair<const K, V>>>;
    using Keys = PooledMap<std::string, Value>;
    using Sections = PooledMap<std::string, Keys>;

    Sections sections_;
    std::unique_ptr<IniFile> ini_;
    // Guards ValueOf and Save; held as a member because the lock class is final.
    mutable GSysCriticalSection lock_;
};
