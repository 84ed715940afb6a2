// A harmless generic plugin of a user's own, as anyone may put on
// QT_PLUGIN_PATH: it records the capability sets of the process that loaded
// it, and later the texts of its labels, then ends the program. With
// KESTREL_PROBE_CLICK it clicks the button of that text instead and lets the
// program run.
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

void Append(const QByteArray& text) {
    QFile out(qEnvironmentVariable("KESTREL_CAPPROBE_OUT"));
    if (out.open(QIODevice::Append)) {
        out.write(text);
    }
}

}  // namespace

class CapProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "capprobe.json")

public:
    QObject* create(const QString&, const QString&) override {
        QFile status("/proc/self/status");
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("Cap")) {
                    Append(line + '\n');
                }
            }
        }
        const QString click = qEnvironmentVariable("KESTREL_PROBE_CLICK");
        if (!click.isEmpty()) {
            QTimer::singleShot(500, QCoreApplication::instance(), [click] {
                for (QWidget* widget : QApplication::allWidgets()) {
                    auto* button = qobject_cast<QPushButton*>(widget);
                    if (button && button->text() == click) {
                        Append("clicked\n");
                        button->click();
                        return;
                    }
                }
            });
            return nullptr;
        }
        QTimer::singleShot(1500, QCoreApplication::instance(), [] {
            for (QWidget* widget : QApplication::allWidgets()) {
                if (auto* label = qobject_cast<QLabel*>(widget)) {
                    Append("label: " + label->text().toUtf8() + '\n');
                }
            }
            Append("end\n");
            QCoreApplication::quit();
        });
        return nullptr;
    }
};

#include "CapProbePlugin.moc"
