#pragma once

#include <map>
#include <string>
#include <vector>

#include "foundation/ModelTable.h"

// The program's file version and company name, read from the version block
// embedded in the program file. The company name selects the brand.
class Producer {
public:
    // The running program's block. Throws Exception "GetModuleFileName" when
    // the program's path cannot be obtained.
    Producer();
    // The block of the given program file (none when it has no block).
    explicit Producer(const std::string& programFile);
    // A block already in memory, as ReadVersionBlock returns it.
    static Producer FromBlock(std::vector<unsigned char> block);

    const std::string& CompanyName() const { return companyName_; }
    bool IsOwnBrand() const;
    std::string BrandText() const;
    // Empty, or four bytes: major, minor, patch, build.
    std::vector<unsigned char> FileVersion() const { return fileVersion_; }

private:
    struct FromBytes {};
    Producer(FromBytes, std::vector<unsigned char> block);
    void ReadBlock(std::vector<unsigned char> block);

    std::string makerName_ = "Kelvane Sorent";
    std::vector<unsigned char> block_;  // raw block as read, kept for the object's life
    std::vector<unsigned char> fileVersion_;
    std::string companyName_;
};

// The model-name tables: defaults, and per brand key the names under which the
// brand sells each model (a second set for the AI variants).
class ConformityModelTextForProducer {
public:
    ConformityModelTextForProducer();
    explicit ConformityModelTextForProducer(Producer producer);

    std::string ModelText(CAMERA_MODEL model, bool ai, bool appendM) const;
    const Producer& GetProducer() const { return producer_; }

private:
    using Names = std::map<CAMERA_MODEL, std::string>;

    void FillTables();

    Producer producer_;
    Names defaults_;
    std::map<std::string, Names> brands_;
    std::map<std::string, Names> aiBrands_;
};

// Camera model code to table index; unknown codes count as 7000.
CAMERA_MODEL ModelFromCode(int code);
// The process-wide table, built on first call from the running program's block.
std::string ModelTextFor(CAMERA_MODEL model, bool ai, bool appendM);
std::string ModelTextForCode(int code);

// The answer to --version, as GNU programs give it: "PROGRAM (Kestrel) 1.0.0.0"
// from the file version (one number per byte, as the version window shows
// it), then the company name on a line of its own when the block has one.
std::string VersionText(const std::string& program, const Producer& producer);
