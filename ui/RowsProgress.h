#pragma once
// Work on many rows running on a worker, watched from the window: a
// progress box with the rows done so far and 「キャンセル」 once the work
// runs longer than a moment; the window keeps repainting meanwhile, and
// takes no typing until the work ends.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QProgressDialog;
class QTimer;
class QWidget;

class RowsProgress : public QObject {
    Q_OBJECT
public:
    explicit RowsProgress(QWidget* window);
    ~RowsProgress() override;

    // What the watched work offers the box.
    struct Work {
        std::function<qint64()> rows;    // done so far, from any thread
        std::function<void()> finish;    // on the window's thread once ended; may throw what the work failed with
        std::function<void()> drop;      // stops the work and undoes it; never throws
    };
    // Starts the work `start` makes; the function it is given is the work's
    // `done`, to be called on the worker when it ends. `ended(true)` runs
    // after finish() succeeded; a failure is shown and gives ended(false),
    // as a cancel does. Throws what `start` throws, nothing started then.
    void Run(const QString& title, const QString& label, const std::function<Work(std::function<void()> done)>& start,
             std::function<void(bool)> ended);
    bool Running() const { return static_cast<bool>(m_work.drop); }

    // Milliseconds before the box shows.
    static constexpr int kMomentMs = 400;
    // The object name tests look for.
    static constexpr const char* kProgressName = "RowsProgress";

signals:
    void Finished(bool ok);

private:
    void Ended(int run);
    void Cancel();
    void Close();
    void End(bool ok);

    QWidget* m_window;
    QTimer* m_tick;
    QTimer* m_moment;  // shows the box; stopped when the work ends before it
    QPointer<QProgressDialog> m_box;
    QString m_label;
    Work m_work;
    std::function<void(bool)> m_ended;
    int m_run = 0;
};
