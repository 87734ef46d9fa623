// The smoke run's hands on the installed program, which has no test hook of
// its own: Qt loads this plugin for any program started with
//   QT_PLUGIN_PATH=<dir holding generic/> QT_QPA_GENERIC_PLUGINS=jetdbsmoke:<report file>
// Once the main window is exposed, it presses the button, reads the grid's
// column titles and closes the window the way its close box does. Each thing
// it sees is one line of the report (and any message box shown, which it
// answers); check-package.sh compares the report with what it expects.

#include <QPushButton>
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QTableView>
#include <QWidget>
#include <QWindow>

namespace {

class Driver : public QObject {
public:
    explicit Driver(const QString& reportPath) : m_report(reportPath)
    {
        if (!m_report.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("jetdbsmoke: cannot write the report file %s", qPrintable(reportPath));
        // For a caller that did not start the process itself.
        Report(QStringLiteral("pid: %1").arg(QCoreApplication::applicationPid()));
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(watched)) {
                Report(QStringLiteral("message box: ") + box->text());
                QMetaObject::invokeMethod(box, &QDialog::reject, Qt::QueuedConnection);
            }
        } else if (event->type() == QEvent::Expose && !m_started) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed()) {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (widget->windowHandle() != window || qobject_cast<QMessageBox*>(widget)) continue;
                    m_started = true;
                    // After the expose is handled, as a person would act.
                    QMetaObject::invokeMethod(this, [this, widget] { Drive(widget); }, Qt::QueuedConnection);
                }
            }
        }
        return false;
    }

private:
    void Drive(QWidget* form)
    {
        Report(QStringLiteral("shown: ") + form->windowTitle());
        for (QPushButton* button : form->findChildren<QPushButton*>()) {
            if (!button->isVisible()) continue;
            Report(QStringLiteral("press: ") + button->text());
            button->click();
        }
        for (QTableView* grid : form->findChildren<QTableView*>()) {
            QStringList titles;
            const QAbstractItemModel* model = grid->model();
            for (int column = 0; model && column < model->columnCount(); ++column)
                titles << model->headerData(column, Qt::Horizontal).toString();
            Report(QStringLiteral("columns: ") + titles.join(u' '));
        }
        Report(form->close() ? QStringLiteral("closed") : QStringLiteral("close refused"));
    }

    void Report(const QString& line)
    {
        m_report.write((line + u'\n').toUtf8());
        m_report.flush();
    }

    QFile m_report;
    bool m_started = false;
};

}  // namespace

class SmokeDriverPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "smoke_driver.json")
public:
    QObject* create(const QString& key, const QString& specification) override
    {
        if (key.compare(QStringLiteral("jetdbsmoke"), Qt::CaseInsensitive) != 0) return nullptr;
        return new Driver(specification);
    }
};

#include "smoke_driver.moc"
