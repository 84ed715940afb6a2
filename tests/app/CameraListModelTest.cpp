// The camera list's model on its own: rows in MAC order, one per MAC address,
// the cells' texts, sorting and filtering through the proxy, the count line,
// the tick commands, and changes told to the view once per burst.
#include <QColor>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>
#include <string>
#include <vector>

#include "app/CameraListModel.h"
#include "settings/Producer.h"

namespace {

using Camera = CameraListModel::Camera;

// The MAC addresses built here differ only in their last byte and the IP addresses only in their
// last number. So `macEnd` alone decides a camera's place in the list, and `host` tells in an
// expected text which camera is meant. `sensorB` is fixed at 12, the value the Net cell is checked
// for.
Camera Make(std::uint8_t macEnd, std::uint8_t host, std::uint32_t model, std::uint32_t version,
            std::uint32_t sensorA = 0) {
    KS7000AddrInherit record;
    const std::uint8_t ip[4] = {10, 0, 0, host};
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0B, 0xC2, macEnd};
    std::copy(std::begin(ip), std::end(ip), record.ip);
    std::copy(std::begin(mac), std::end(mac), record.mac);
    KS7000ClientInherit1::Camera info{};
    info.model = model;
    info.version = version;
    info.sensorA = sensorA;
    info.sensorB = 12;
    return Camera(record, info);
}

// Sets the result and the message only; the other fields of the report keep whatever
// `CameraReport` gives them by default.
CameraReport Report(CameraResult result, const std::string& message = {}) {
    CameraReport report;
    report.result = result;
    report.message = message;
    return report;
}

// Reads through the abstract model class, so the same helper serves the list model and the proxy
// over it. The texts come in the row order of the model passed in: MAC order for
// `CameraListModel`, the sorted and filtered order for `CameraListProxy`.
QStringList Column(const QAbstractItemModel& model, int column) {
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row) {
        texts << model.index(row, column).data().toString();
    }
    return texts;
}

}  // namespace

class CameraListModelTest : public QObject {
    Q_OBJECT

private slots:
    // Inserts the MAC endings 30, 10 and 20 in that order and expects rows 10, 20, 30, so the row
    // comes from the address and not from the time of adding.
    void rowsInMacOrderOnePerMac() {
        CameraListModel cameras;
        // `Insert` returns a pointer to the listed camera and whether it was added. The pointers
        // are used again after later inserts have moved the rows, so a listed camera has to keep
        // its address in memory while others come in before it.
        const auto [third, added3] = cameras.Insert(Make(0x30, 3, 7010, 62100));
        const auto [first, added1] = cameras.Insert(Make(0x10, 1, 7024, 62100));
        cameras.Insert(Make(0x20, 2, 7010, 62100));
        QVERIFY(added3 && added1);
        QCOMPARE(Column(cameras, CameraListModel::colIp),
                 (QStringList{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
        // The same MAC address again: the camera listed stays as it was.
        const auto [again, addedAgain] = cameras.Insert(Make(0x30, 9, 7050, 1));
        QVERIFY(!addedAgain);
        // For a MAC address already listed, the pointer returned is the camera that was there
        // first, not the one passed in. Row 2 therefore still has model 7010 although the second
        // insert carried 7050.
        QCOMPARE(again, third);
        QCOMPARE(cameras.Count(), 3);
        QCOMPARE(cameras.At(2).info.model, 7010u);
        QCOMPARE(cameras.RowOf(*first), 0);
        QCOMPARE(cameras.RowOf(*third), 2);
        // `RowOf` goes by the object and not by its contents: this copy has the same MAC and IP
        // address as row 2 and still has no row, which is told by -1.
        const Camera stranger = Make(0x30, 3, 7010, 62100);
        QCOMPARE(cameras.RowOf(stranger), -1);
        QVERIFY(cameras.IsListed("10.0.0.2"));
        QVERIFY(!cameras.IsListed("10.0.0.4"));
    }

    void cellTexts() {
        CameraListModel cameras;
        // This reference to the listed camera is what the `SetReport` calls below take; a separate
        // copy of the camera would have no row to update.
        const Camera& camera = *cameras.Insert(Make(0x3F, 7, 7010, 62100, 11)).first;
        QCOMPARE(cameras.columnCount(), int(CameraListModel::kColumns));
        QStringList titles;
        for (int c = 0; c < cameras.columnCount(); ++c) {
            titles << cameras.headerData(c, Qt::Horizontal).toString();
        }
        QCOMPARE(titles, (QStringList{"Mac", "Ip", "Model", "Version", "Proc", "Net", "Result",
                                      "Message"}));
        // The model cell is compared with `ModelTextForCode`, so the wording for a model can
        // change without breaking this test. Result and Message are empty because no report has
        // been set yet.
        QStringList texts;
        for (int c = 0; c < cameras.columnCount(); ++c) {
            texts << cameras.index(0, c).data().toString();
        }
        QCOMPARE(texts, (QStringList{"02-00-00-0B-C2-3F", "10.0.0.7",
                                     QString::fromStdString(ModelTextForCode(7010)), "62100", "11",
                                     "12", "", ""}));
        // The tick is a check state on the first column. The flags of column 0 let the user change
        // it, and those of column 1 do not.
        QCOMPARE(cameras.index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QVERIFY(cameras.flags(cameras.index(0, 0)) & Qt::ItemIsUserCheckable);
        QVERIFY(!(cameras.flags(cameras.index(0, 1)) & Qt::ItemIsUserCheckable));

        // A result cell shows the result's short text (never over 63
        // characters); the message all of it.
        const std::string longText(80, 'x');
        // The last argument decides whether the report's message replaces the one in the row. Here
        // it is true and the 80 characters go in. The later call with false changes the result to
        // "not started (stopped)" but leaves the message at 80 characters, where "stopped" would
        // have given 7.
        cameras.SetReport(camera, Report(CameraResult::LeftOut, longText), true);
        QCOMPARE(cameras.index(0, CameraListModel::colResult).data().toString(),
                 QString("skipped"));
        QVERIFY(cameras.index(0, CameraListModel::colResult).data().toString().size() <= 63);
        QCOMPARE(cameras.index(0, CameraListModel::colMessage).data().toString().size(), 80);
        cameras.SetReport(camera, Report(CameraResult::NotBegunStopped, "stopped"), false);
        QCOMPARE(cameras.index(0, CameraListModel::colResult).data().toString(),
                 QString("not started (stopped)"));
        QCOMPARE(cameras.index(0, CameraListModel::colMessage).data().toString().size(), 80);
    }

    // Outside text over a failed camera's result shows as it is.
    void toolTipsAreTheFailuresText_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("plain") << "timeout";
        QTest::newRow("bold") << "<b>x</b>";
        QTest::newRow("entity and tag") << "a &amp; b <i>c";
    }
    void toolTipsAreTheFailuresText() {
        QFETCH(QString, message);
        CameraListModel cameras;
        const Camera& camera = *cameras.Insert(Make(1, 1, 7010, 62100)).first;
        cameras.SetReport(camera, Report(CameraResult::Error, message.toStdString()), true);
        const QString tip =
            cameras.index(0, CameraListModel::colResult).data(Qt::ToolTipRole).toString();
        QCOMPARE(tip, CameraListModel::ToolTip(message.toStdString()));
        // Qt guesses from the text whether a tooltip is HTML. If it would take this one as HTML,
        // rendering it must give back the message character for character; if not, the tip has to
        // be the message itself.
        if (Qt::mightBeRichText(tip)) {
            QVERIFY2(!tip.contains("<b>") && !tip.contains("<i>"), qPrintable(tip));
            QTextDocument shown;
            shown.setHtml(tip);
            QCOMPARE(shown.toPlainText(), message);
        } else {
            QCOMPARE(tip, message);
        }
        // A camera that succeeded has no tooltip.
        cameras.SetReport(camera, Report(CameraResult::Success, "Firmware upgrade successful"),
                          true);
        // The message is set in this case too, so it is the result that decides whether there is a
        // tooltip, not whether there is a text to show.
        QVERIFY(cameras.index(0, CameraListModel::colResult).data(Qt::ToolTipRole).isNull());
    }

    void sortsNumbersAsNumbersAndTiesByMac() {
        CameraListModel cameras;
        // MAC order 1..4; versions 9, 10, 10, 100: as text 10 < 100 < 9.
        cameras.Insert(Make(1, 40, 7010, 9));
        cameras.Insert(Make(2, 3, 7010, 100));
        cameras.Insert(Make(3, 200, 7010, 10));
        cameras.Insert(Make(4, 20, 7010, 10));
        // The proxy sorts and filters without touching the model, so `cameras` stays in MAC order
        // through all the cases below.
        CameraListProxy shown(cameras);
        // By version, 9 is host 40, then come the two 10s with MAC 3 (host 200) before MAC 4 (host
        // 20), then 100 is host 3. By address the hosts run 3, 20, 40, 200, where a comparison as
        // text would put 20 and 200 before 3.
        const struct {
            int column;
            Qt::SortOrder order;
            QStringList hosts;
        } cases[] = {
            {CameraListModel::colVersion, Qt::AscendingOrder, {"40", "200", "20", "3"}},
            {CameraListModel::colIp, Qt::AscendingOrder, {"3", "20", "40", "200"}},
            {CameraListModel::colIp, Qt::DescendingOrder, {"200", "40", "20", "3"}},
            {CameraListModel::colMac, Qt::AscendingOrder, {"40", "3", "200", "20"}},
        };
        for (const auto& c : cases) {
            shown.sort(c.column, c.order);
            QStringList hosts;
            for (const QString& ip : Column(shown, CameraListModel::colIp)) {
                // Section 3 of the dotted address, counted from 0, is its last number, the only
                // part in which these cameras differ.
                hosts << ip.section('.', 3);
            }
            QCOMPARE(hosts, c.hosts);
            // Model rows in the order the proxy shows them, whatever their order.
            const std::vector<int> rows = shown.InOrder({3, 1, 0, 2});
            // Sorted by version, for example, `rows` has to be 0, 2, 3, 1: proxy row 1 shows host
            // 200, which is model row 2.
            for (int i = 0; i < 4; ++i) {
                QCOMPARE(shown.mapToSource(shown.index(i, 0)).row(), rows[std::size_t(i)]);
            }
        }
    }

    void filterCountAndTicks() {
        CameraListModel cameras;
        // Cameras 1, 3 and 5 are 7010s, cameras 2, 4 and 6 are 7024s, and the versions run from
        // 60001 to 60006. Camera i sits in model row i - 1.
        for (std::uint8_t i = 1; i <= 6; ++i) {
            cameras.Insert(Make(i, i, i % 2 ? 7010 : 7024, 60000 + i));
        }
        CameraListProxy shown(cameras);
        cameras.SetReport(cameras.At(0), Report(CameraResult::Error, "timeout"), true);
        cameras.SetReport(cameras.At(1), Report(CameraResult::NotBegunStopped, "stopped"), true);
        cameras.SetReport(cameras.At(2), Report(CameraResult::Success), true);
        // A camera a Stop never began failed as much as one that erred.
        QCOMPARE(cameras.CountText(), std::string("6 cameras: 0 ticked, 2 failed"));

        const QString model7024 = QString::fromStdString(ModelTextForCode(7024));
        // The filter is set on the model and takes effect in the proxy. The lower-case text still
        // finds the model cells, so upper and lower case count as the same.
        cameras.SetFilter(model7024.toLower());
        QCOMPARE(shown.rowCount(), 3);
        QCOMPARE(Column(shown, CameraListModel::colIp),
                 (QStringList{"10.0.0.2", "10.0.0.4", "10.0.0.6"}));
        // `TickShown` reaches only rows that pass the filter: the condition accepts every camera,
        // yet just the three 7024s are ticked.
        cameras.TickShown([](const Camera&) { return true; }, true);
        QCOMPARE(cameras.TickedCount(), 3);
        // Only camera 1 has this version, so the three ticked 7024s are all hidden. Hiding a row
        // does not take its tick away, and the count line has to say so. Failures are counted over
        // all six cameras, hidden or not.
        cameras.SetFilter("60001");
        QCOMPARE(cameras.CountText(),
                 std::string("6 cameras (1 shown): 3 ticked (3 hidden by the filter), 2 failed"));
        cameras.SetFilter("error");
        QCOMPARE(Column(shown, CameraListModel::colIp), QStringList{"10.0.0.1"});
        // Only camera 1 is shown, as its result cell reads "error". It joins the ticked cameras 2,
        // 4 and 6, which makes four.
        cameras.TickShown([](const Camera& c) { return c.Failed(); }, true);
        QCOMPARE(cameras.TickedCount(), 4);
        cameras.SetFilter("");
        QCOMPARE(shown.rowCount(), 6);
        // The condition picks cameras 1 and 2 and the false takes their ticks away, which leaves 4
        // and 6. Cameras that the condition does not pick keep the state they had.
        cameras.TickShown([](const Camera& c) { return c.info.version < 60003; }, false);
        QCOMPARE(cameras.TickedCount(), 2);
        QCOMPARE(cameras.CountText(), std::string("6 cameras: 2 ticked, 2 failed"));

        // A tick through the proxy, as the view gives it.
        QVERIFY(shown.setData(shown.index(2, 0), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(cameras.Ticked(2));
        cameras.TickAll(false);
        QCOMPARE(cameras.TickedCount(), 0);
        // Refilled rows lose their ticks, not their cameras.
        cameras.SetTicked(cameras.At(5), true);
        cameras.Refill();
        QCOMPARE(cameras.TickedCount(), 0);
        QCOMPARE(cameras.Count(), 6);
        QCOMPARE(cameras.At(0).Result(), std::string("error"));
    }

    // A search keeps the cameras it does not find, grey and saying so; those
    // it finds again show what it found and no result of before.
    void searchKeepsCamerasNotFound() {
        CameraListModel cameras;
        for (std::uint8_t i = 1; i <= 3; ++i) {
            cameras.Insert(Make(i, i, 7010, 60000));
        }
        cameras.SetReport(cameras.At(0), Report(CameraResult::Error, "timeout"), true);
        cameras.SetReport(cameras.At(2), Report(CameraResult::Success), true);
        cameras.SetTicked(cameras.At(1), true);

        // A new search starts with no ticks: the one set on camera 2 is gone before any camera has
        // been found.
        cameras.SearchBegins();
        QCOMPARE(cameras.TickedCount(), 0);
        // Found again at another address, on a newer version.
        Camera again = Make(1, 9, 7010, 60100);
        // `Insert` recognises the MAC address and changes nothing, so the new address and version
        // reach the row only through `Found`. That is why both calls are needed for a camera that
        // is already listed.
        const auto [camera, added] = cameras.Insert(again);
        QVERIFY(!added);
        cameras.Found(*camera, again, again.info);
        // This camera is found just as it was listed, so its own record and info are passed back
        // in. Camera 3 is not reported at all, and `SearchEnded` marks it as missing.
        cameras.Found(cameras.At(1), cameras.At(1), cameras.At(1).info);
        cameras.SearchEnded();

        QCOMPARE(cameras.Count(), 3);
        QCOMPARE(cameras.index(0, CameraListModel::colIp).data().toString(), QString("10.0.0.9"));
        QCOMPARE(cameras.index(0, CameraListModel::colVersion).data().toString(), QString("60100"));
        QCOMPARE(cameras.index(0, CameraListModel::colResult).data().toString(), QString());
        QCOMPARE(cameras.index(0, CameraListModel::colMessage).data().toString(), QString());
        QVERIFY(!cameras.index(0, CameraListModel::colIp).data(Qt::ForegroundRole).isValid());
        QCOMPARE(cameras.index(2, CameraListModel::colMessage).data().toString(),
                 QString(kNotFoundInSearch));
        // Being missed by a search replaces the message but not the result, so what the last run
        // did to this camera can still be read.
        QCOMPARE(cameras.index(2, CameraListModel::colResult).data().toString(),
                 QString("success"));
        QCOMPARE(cameras.index(2, CameraListModel::colIp).data(Qt::ForegroundRole).value<QColor>(),
                 QColor(Qt::gray));
        // Found by the next search: no longer grey.
        cameras.SearchBegins();
        cameras.Found(cameras.At(2), cameras.At(2), cameras.At(2).info);
        cameras.SearchEnded();
        QVERIFY(!cameras.index(2, CameraListModel::colIp).data(Qt::ForegroundRole).isValid());
        QCOMPARE(cameras.index(0, CameraListModel::colMessage).data().toString(),
                 QString(kNotFoundInSearch));
    }

    // The record's results come back as the run left them.
    void recordedResults() {
        CameraListModel cameras;
        for (std::uint8_t i = 1; i <= 3; ++i) {
            cameras.Insert(Make(i, i, 7010, 60000));
        }
        // An older record's "skipped (stopped)" reads as today's words.
        const struct {
            const char* result;
            const char* message;
            bool failed;
            const char* shown;
        } cases[] = {{"success", "Firmware upgrade successful", false, "success"},
                     {"skipped (stopped)", "stopped", true, "not started (stopped)"},
                     {"error", "File incompatible with selected camera.", true, "error"}};
        // Each recorded row is put on a camera without a result. `Failed` has to follow from the
        // recorded text alone, and for the stopped camera it is true although its run never began.
        for (int i = 0; i < 3; ++i) {
            kestrel::record::ResultRow row;
            row.result = cases[i].result;
            row.message = cases[i].message;
            cameras.SetRecorded(cameras.At(i), row);
            QCOMPARE(cameras.index(i, CameraListModel::colResult).data().toString(),
                     QString(cases[i].shown));
            QCOMPARE(cameras.index(i, CameraListModel::colMessage).data().toString(),
                     QString(cases[i].message));
            QCOMPARE(cameras.At(i).Failed(), cases[i].failed);
        }
    }

    // A burst of changes reaches the view as one change, at the flush.
    void aBurstIsOneChange() {
        CameraListModel cameras;
        for (std::uint8_t i = 1; i <= 64; ++i) {
            cameras.Insert(Make(i, i, 7010, 60000));
        }
        // The spy starts after the inserts, so it counts only the changes made from here on.
        QSignalSpy changed(&cameras, &QAbstractItemModel::dataChanged);
        for (int round = 0; round < 3; ++round) {
            // Three rounds over rows 2 to 59 with two calls each make 348 changes, and none of
            // them may reach the view before the flush.
            for (int row = 2; row < 60; ++row) {
                cameras.SetMessage(cameras.At(row), "step " + std::to_string(round));
                cameras.SetPercent(cameras.At(row), round * 10);
            }
        }
        cameras.SetReport(cameras.At(10), Report(CameraResult::Success), true);
        QCOMPARE(changed.count(), 0);
        // Only the signal is held back. The data itself is current at once, so a read before the
        // flush already gives the text and the percentage of the last round.
        QCOMPARE(cameras.index(30, CameraListModel::colMessage).data().toString(),
                 QString("step 2"));
        QCOMPARE(cameras.At(30).percent, 20);
        cameras.Flush();
        QCOMPARE(changed.count(), 1);
        const auto first = changed[0][0].value<QModelIndex>();
        const auto last = changed[0][1].value<QModelIndex>();
        // The one change spans from the first changed row to the last. Its columns must cover
        // Result, which row 10 changed, as well as Message.
        QCOMPARE(first.row(), 2);
        QCOMPARE(last.row(), 59);
        QVERIFY(first.column() <= CameraListModel::colResult);
        QCOMPARE(last.column(), int(CameraListModel::colMessage));
        // The first flush used up the pending range, so a second one with nothing new stays
        // silent.
        cameras.Flush();
        QCOMPARE(changed.count(), 1);
    }
};

// The class with `Q_OBJECT` is declared in a .cpp file, so the moc output has to be included at
// the end, after the class is complete.
QTEST_MAIN(CameraListModelTest)
#include "CameraListModelTest.moc"
