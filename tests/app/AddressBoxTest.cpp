// The four address boxes: digits only, range checks with their messages,
// the automatic move to the next box, and the address they make.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

#include "AppSupport.h"
#include "foundation/Exception.h"
#include "foundation/StreamMemory.h"

using namespace apptest;

class AddressBoxTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<ConfigHome> home_;
    std::shared_ptr<Record> record_;
    std::unique_ptr<TTntForm1> w_;

    // Boxes count from 1, as in their names and in the "box" column, so i must be 1 to 4; Box(3)
    // reads boxes[2], which is Edit3.
    QLineEdit* Box(int i) const {
        QLineEdit* boxes[] = {w_->Edit1, w_->Edit2, w_->Edit3, w_->Edit4};
        return boxes[i - 1];
    }

private slots:
    // As the program's main does.
    void initTestCase() { InstallStreamMemory(); }
    void init() {
        home_ = std::make_unique<ConfigHome>();
        record_ = std::make_shared<Record>();
        w_ = std::make_unique<TTntForm1>(Services(record_));
    }
    void cleanup() {
        // The window goes first, while XDG_CONFIG_HOME still points to the test's directory;
        // resetting home_ unsets the variable and removes the directory.
        w_.reset();
        home_.reset();
    }

    void typedValues_data() {
        QTest::addColumn<int>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("status");
        // Shared middle of the range messages. Each row puts the typed text in front and the upper
        // limit behind: 223 for Edit1, 255 for the other boxes. The message quotes what was typed,
        // not the corrected value.
        const QString range = " is not a valid entry. Please specify a value between 1 and ";
        QTest::newRow("224 in Edit1") << 1 << "224"
                                      << "223"
                                      << "Error: 224" + range + "223";
        QTest::newRow("256 in Edit2") << 2 << "256"
                                      << "255"
                                      << "Error: 256" + range + "255";
        // A value below the range is raised to 1, one above it is lowered to the limit, so "000"
        // leaves "1" and "224" leaves "223".
        QTest::newRow("000 in Edit1") << 1 << "000"
                                      << "1"
                                      << "Error: 000" + range + "223";
        QTest::newRow("000 in Edit4") << 4 << "000"
                                      << "1"
                                      << "Error: 000" + range + "255";
        QTest::newRow("223 in Edit1") << 1 << "223"
                                      << "223"
                                      << "";
        QTest::newRow("255 in Edit3") << 3 << "255"
                                      << "255"
                                      << "";
        // Two digits are left as typed: the zero stays and no message appears, unlike the three
        // digits of "000".
        QTest::newRow("short text stands") << 2 << "07"
                                           << "07"
                                           << "";
        QTest::newRow("a letter") << 2 << "a"
                                  << ""
                                  << "Error: only digits available";
        // Only the offending character is dropped: "1" is accepted, then "x" is removed and
        // reported, leaving "1".
        QTest::newRow("a letter after a digit") << 3 << "1x"
                                                << "1"
                                                << "Error: only digits available";
    }
    void typedValues() {
        QFETCH(int, box);
        QFETCH(QString, typed);
        QFETCH(QString, left);
        QFETCH(QString, status);
        // Starts from an empty box, so that the typed keys alone decide the result.
        Box(box)->clear();
        QTest::keyClicks(Box(box), typed);
        QCOMPARE(Box(box)->text(), left);
        QCOMPARE(w_->StateLabel->text(), status);
        if (!status.isEmpty()) {
            QCOMPARE(w_->StateLabel->palette().color(QPalette::WindowText), TTntForm1::kRed);
        }
    }

    void pastedTextKeepsItsDigits() {
        w_->Edit2->clear();
        w_->Edit2->insert("ab1");  // one change, as a paste makes
        QCOMPARE(w_->Edit2->text(), QString("1"));
        QCOMPARE(w_->StateLabel->text(), QString("Error: only digits available"));
        // The correction leaves the cursor at the start, so the "2" typed next lands in front of
        // the "1".
        QCOMPARE(w_->Edit2->cursorPosition(), 0);
        // The next valid change clears the message.
        QTest::keyClicks(w_->Edit2, "2");
        QCOMPARE(w_->StateLabel->text(), QString());
    }

    void focusMovesOnWhileTheWindowIsActive() {
        w_->show();
        QApplication::setActiveWindow(w_.get());
        // Focus moves on only in an active window, so the test waits for activation before it
        // types.
        QVERIFY(QTest::qWaitForWindowActive(w_.get()));
        QVERIFY(w_->FormActive());
        const std::pair<QLineEdit*, QLineEdit*> steps[] = {
            {w_->Edit1, w_->Edit2}, {w_->Edit2, w_->Edit3}, {w_->Edit3, w_->Edit4}};
        for (auto [box, next] : steps) {
            box->setFocus();
            box->clear();
            // Two digits must not move the focus yet; the third one, making "100", does.
            QTest::keyClicks(box, "10");
            QCOMPARE(QApplication::focusWidget(), box);
            QTest::keyClicks(box, "0");
            QCOMPARE(QApplication::focusWidget(), next);
        }
        // Edit4 has no box after it, so a full valid value keeps the focus there.
        w_->Edit4->clear();
        QTest::keyClicks(w_->Edit4, "100");
        QCOMPARE(QApplication::focusWidget(), w_->Edit4);
        // A corrected value does not move on.
        w_->Edit1->setFocus();
        w_->Edit1->clear();
        QTest::keyClicks(w_->Edit1, "250");
        QCOMPARE(w_->Edit1->text(), QString("223"));
        QCOMPARE(QApplication::focusWidget(), w_->Edit1);
    }

    void focusStaysWhileTheWindowIsInactive() {
        // init never shows the window, so it is inactive here, and a complete "100" must not pull
        // the focus to Edit2.
        QVERIFY(!w_->FormActive());
        w_->Edit1->clear();
        QTest::keyClicks(w_->Edit1, "100");
        QVERIFY(!w_->Edit2->hasFocus());
    }

    void checkOctet_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("message");
        // Zero passes here although typing "000" is corrected to 1: CheckOctet takes 0 to 255,
        // wider than the range enforced while typing.
        QTest::newRow("0") << 0 << "";
        QTest::newRow("255") << 255 << "";
        QTest::newRow("256") << 256 << "value: \"256\" is not valid IP number";
        QTest::newRow("-1") << -1 << "value: \"-1\" is not valid IP number";
    }
    void checkOctet() {
        QFETCH(int, n);
        QFETCH(QString, message);
        try {
            QCOMPARE(TTntForm1::CheckOctet(n), n);
            // Reached only when nothing was thrown, so a row that expects a message fails here. A
            // row with an empty message that does throw fails in the handler, where the texts
            // differ.
            QVERIFY(message.isEmpty());
        } catch (const EConvertError& e) {
            QCOMPARE(QString::fromStdString(e.message()), message);
        }
    }

    void readAddress() {
        w_->Edit1->setText("10");
        // The leading zero is lost in the number: "07" becomes 7 and the address reads 10.7.0.255.
        w_->Edit2->setText("07");
        w_->Edit3->setText("0");
        w_->Edit4->setText("255");
        const TTntForm1::Address bytes = w_->ReadAddress();
        QCOMPARE(TTntForm1::AddressText(bytes), std::string("10.7.0.255"));
        // An empty box is an error, not a zero: ReadAddress throws instead of returning an
        // address.
        w_->Edit3->clear();
        QVERIFY_THROWS_EXCEPTION(EConvertError, w_->ReadAddress());
    }
};

QTEST_MAIN(AddressBoxTest)
#include "AddressBoxTest.moc"
