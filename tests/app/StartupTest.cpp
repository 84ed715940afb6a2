// Start-up and shutdown: the remembered address read from and written back to
// the settings file, and the caption.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

#include "AppSupport.h"
#include "foundation/StreamMemory.h"
#include "settings/Producer.h"

using namespace apptest;

namespace {

// A file that cannot be opened gives a null string, the same to the callers as an empty file;
// their checks on the content then fail.
QString ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(f.readAll());
}

// QVERIFY returns from this helper alone. If the open fails the test is marked as failed, but the
// caller still carries on.
void WriteFile(const QString& path, const QString& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text.toUtf8());
}

QString Boxes(const TTntForm1& w) {
    return w.Edit1->text() + "," + w.Edit2->text() + "," + w.Edit3->text() + "," + w.Edit4->text();
}

}  // namespace

// The window reads the settings file while it is constructed and writes it while it is destroyed.
// That is why many tests put the window in an inner block and look at the file after the block
// ends.
class StartupTest : public QObject {
    Q_OBJECT

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    // The rows pin down two different outcomes: an address with too few parts turns into all
    // zeros, while one bad part among four brings back the complete default 192.168.1.10.
    void rememberedAddress_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("boxes");
        QTest::newRow("valid") << "10.1.2.3"
                               << "10,1,2,3";
        QTest::newRow("three parts") << "10.0.0"
                                     << "0,0,0,0";
        QTest::newRow("number above 255") << "10.0.0.300"
                                          << "192,168,1,10";
        QTest::newRow("not numbers") << "x.y.z.w"
                                     << "192,168,1,10";
        QTest::newRow("negative") << "10.-1.0.1"
                                  << "192,168,1,10";
    }
    void rememberedAddress() {
        QFETCH(QString, value);
        QFETCH(QString, boxes);
        ConfigHome home;
        auto record = std::make_shared<Record>();
        // QFile creates a file but not its folder, so the folder has to exist before WriteFile.
        QDir().mkpath(QFileInfo(home.SettingsFile()).path());
        WriteFile(home.SettingsFile(), "[misc]\nlast_ip=" + value + "\n");
        TTntForm1 w(Services(record));
        QCOMPARE(Boxes(w), boxes);
    }

    void firstRunWritesTheFileAtExit() {
        ConfigHome home;
        auto record = std::make_shared<Record>();
        {
            TTntForm1 w(Services(record));
            QCOMPARE(Boxes(w), QString("192,168,1,10"));
            // Starting up writes nothing; the file appears when the window is destroyed at the end
            // of this block.
            QVERIFY(!QFile::exists(home.SettingsFile()));
            w.Edit4->setText("77");
        }
        const QString text = ReadFile(home.SettingsFile());
        QVERIFY2(text.contains("[misc]"), qPrintable(text));
        QVERIFY2(text.contains("last_ip=192.168.1.77"), qPrintable(text));
        // And the next start reads it back.
        TTntForm1 again(Services(record));
        QCOMPARE(Boxes(again), QString("192,168,1,77"));
    }

    void anEmptyBoxLeavesTheFileAsItWas() {
        ConfigHome home;
        auto record = std::make_shared<Record>();
        QDir().mkpath(QFileInfo(home.SettingsFile()).path());
        // The comment line would show up a rewrite that merely kept the address, because the file
        // is compared as a whole afterwards.
        const QString before = "; kept as written\n[misc]\nlast_ip=10.1.2.3\n";
        WriteFile(home.SettingsFile(), before);
        {
            TTntForm1 w(Services(record));
            // One empty box means there is no complete address to save, and the file must then
            // stay untouched, without an exception.
            w.Edit2->clear();
        }
        QCOMPARE(ReadFile(home.SettingsFile()), before);
        QVERIFY(record->exceptions.isEmpty());
    }

    // A settings file that is a FIFO or links to a device is not read (it
    // would block or never end), the status line says why, and nothing is
    // written through it at exit.
    void unfitSettingsFileIsNamedAndLeftAlone() {
        for (const bool fifo : {true, false}) {
            ConfigHome home;
            auto record = std::make_shared<Record>();
            QDir().mkpath(QFileInfo(home.SettingsFile()).path());
            // mkfifo takes a path in bytes, so the name is converted to the local 8-bit encoding.
            const QByteArray path = home.SettingsFile().toLocal8Bit();
            if (fifo) {
                QCOMPARE(::mkfifo(path.constData(), 0600), 0);
            } else {
                // Opening a FIFO without a writer would block, and reading /dev/zero would never
                // reach an end; the two passes cover one case each.
                QVERIFY(QFile::link("/dev/zero", home.SettingsFile()));
            }
            {
                TTntForm1 w(Services(record));
                QCOMPARE(w.StateLabel->text(), "Not a regular file: " + home.SettingsFile());
                QCOMPARE(Boxes(w), QString("192,168,1,10"));
            }
            // QFileInfo asks for the file's status without opening it, so this check cannot block
            // on the FIFO itself.
            const QFileInfo after(home.SettingsFile());
            if (fifo) {
                // Existing, but neither a regular file nor a link: the FIFO was not replaced by a
                // settings file at exit.
                QVERIFY(after.exists() && !after.isFile() && !after.isSymLink());
            } else {
                QCOMPARE(after.symLinkTarget(), QString("/dev/zero"));
            }
        }
    }

    // A settings file too big or not text is not read; the window says once
    // that it leaves the file alone, and writes nothing over it at exit.
    void refusedSettingsFileIsNotWrittenOver_data() {
        QTest::addColumn<QByteArray>("content");
        // The length the file is stretched to after the content is written; 0 leaves it as long as
        // the content.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("problem");
        // 2 << 30 is 2147483648 bytes, one more than a signed 32-bit integer can hold. The start
        // of the file is a valid address, so the size alone is the reason to refuse it.
        QTest::newRow("2 GB") << QByteArray("[misc]\nlast_ip=10.1.2.3\n") << (qint64{2} << 30)
                              << "File too big: ";
        // 10 << 20 gives a line of 10485760 characters, with a valid address after it that must
        // not be used either.
        QTest::newRow("10 MB line")
            << QByteArray("[misc]\nnote=" + QByteArray(10 << 20, 'x') + "\nlast_ip=10.1.2.3\n")
            << qint64{0} << "File too big: ";
        QByteArray wide("\xFF\xFE");
        // Writes each ASCII character as a little-endian UTF-16 unit behind the byte order mark:
        // '[' becomes 5B 00.
        for (const char c : QByteArray("[misc]\r\nlast_ip=10.1.2.3\r\n")) {
            wide.append(c).append('\0');
        }
        QTest::newRow("UTF-16") << wide << qint64{0} << "Not a text file: ";
        // Starts as good text and ends in control bytes and 0xFF, which never occurs in UTF-8, so
        // looking at the first lines alone would not be enough.
        QTest::newRow("binary") << QByteArray("[misc]\nlast_ip=10.1.2.3\n\x01\x02\x03junk\xFF\n")
                                << qint64{0} << "Not a text file: ";
    }
    void refusedSettingsFileIsNotWrittenOver() {
        QFETCH(QByteArray, content);
        QFETCH(qint64, size);
        QFETCH(QString, problem);
        ConfigHome home;
        auto record = std::make_shared<Record>();
        QDir().mkpath(QFileInfo(home.SettingsFile()).path());
        {
            QFile f(home.SettingsFile());
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(content), qint64(content.size()));
            if (size > 0) {
                QVERIFY(f.resize(size));
            }
        }
        // Size and time are taken after the block above has closed the file and before the window
        // exists, so any later change comes from the window.
        const QFileInfo before(home.SettingsFile());
        const qint64 bytes = before.size();
        const QDateTime written = before.lastModified();
        {
            TTntForm1 w(Services(record));
            QVERIFY(w.StateLabel->text().startsWith(problem + home.SettingsFile()));
            QCOMPARE(Boxes(w), QString("192,168,1,10"));
            const QStringList lines = w.Memo->toPlainText().split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.size(), 1);
            QVERIFY(lines[0].startsWith(problem + home.SettingsFile()));
            QVERIFY(lines[0].contains("settings are not saved"));
            // Makes the address differ from the one loaded, so there is something a normal exit
            // would save.
            w.Edit1->setText("10");
        }
        const QFileInfo after(home.SettingsFile());
        QCOMPARE(after.size(), bytes);
        // Together with the size this reveals a rewrite, even one of equal length.
        QCOMPARE(after.lastModified(), written);
        // The stretched file is not read back, as that would take 2 GB of memory; size and time
        // have to do for it.
        if (size == 0) {
            QFile f(home.SettingsFile());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), content);
        }
        // Hidden files are listed too, so a temporary or backup copy left beside the settings file
        // would fail here.
        QCOMPARE(QDir(QFileInfo(home.SettingsFile()).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(home.SettingsFile()).fileName()});
    }

    void captionNamesTheBrandAndTheProgram() {
        ConfigHome home;
        TTntForm1 w(Services(std::make_shared<Record>()));
        // The program name comes from the running executable, here the test's own, without its
        // last suffix, so the expected caption follows the file name.
        const QString program =
            QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
        QCOMPARE(w.windowTitle(),
                 QString::fromStdString(w.GetProducer().BrandText()) + " - " + program);
        // With no settings file there is nothing to complain about, so a first start shows no
        // status and no camera count.
        QVERIFY(w.StateLabel->text().isEmpty());
        QVERIFY(w.TntLabel1->text().isEmpty());
    }
};

QTEST_MAIN(StartupTest)
#include "StartupTest.moc"
