#pragma once
// The program's window on a benchmark file, driven the way a user drives it.

#include "app/Unit1.h"

#include <QObject>
#include <QString>
#include <memory>

namespace bench {

// A directory laid out for the button: <root>/TEST.mdb and <root>/work, the
// working directory from which "..\TEST.mdb" is that file.
struct Site {
    QString root;
    QString file() const { return root + QStringLiteral("/TEST.mdb"); }
    QString work() const { return root + QStringLiteral("/work"); }
};
// Links (or, when `writable`, copies) `source` into a fresh site under dir.
Site MakeSite(const QString& dir, const QString& source, bool writable);

class Window : public QObject {
public:
    // Shows the window at a desktop size with `site` as working directory.
    explicit Window(const Site& site);
    ~Window() override;

    TForm1& form() { return *m_form; }

    // Enters the site's working directory, clicks the button and waits for the grid's first paint after it.
    // Returns the error text shown instead, or an empty string.
    QString Press();
    // Waits until the grid's viewport has painted again.
    void WaitForPaint();
    // Rows the grid shows on one screen.
    int ScreenRows() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Site m_site;
    std::unique_ptr<TForm1> m_form;
    int m_paints = 0;
};

}  // namespace bench
