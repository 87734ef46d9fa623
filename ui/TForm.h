#pragma once
// A top-level window with the close events and placement the program's
// window classes build on.

#include <QWidget>
#include <functional>

class TForm : public QWidget {
    Q_OBJECT
public:
    // What happens after OnClose: caNone keeps the window open, caHide hides
    // it, caFree hides and destroys it, caMinimize minimises it. Closing the
    // application's main window ends the application unless it stays open.
    enum TCloseAction { caNone, caHide, caFree, caMinimize };

    // The title-bar buttons: a set of these.
    enum TBorderIcon { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };

    // Where the window goes at its first show.
    enum TPosition {
        poDesigned,        // where it was put
        poScreenCenter,    // centred on its screen
        poMainFormCenter,  // centred on the main window; the main window itself on its screen
    };
    Q_ENUM(TPosition)

    // For the layout resource (a .ui file), e.g.
    //   <property name="Position" stdset="0"><enum>poMainFormCenter</enum></property>
    //   <property name="BorderIcons" stdset="0"><set>TForm::biSystemMenu</set></property>
    //   <property name="FontFamilies" stdset="0"><stringlist notr="true">...</stringlist></property>
    //   <property name="FontPixelSize" stdset="0"><number>12</number></property>
    Q_PROPERTY(TPosition Position READ Position WRITE SetPosition)
    Q_PROPERTY(int BorderIcons READ BorderIcons WRITE SetBorderIcons)
    Q_PROPERTY(QStringList FontFamilies READ FontFamilies WRITE SetFontFamilies)
    Q_PROPERTY(int FontPixelSize READ FontPixelSize WRITE SetFontPixelSize)

    explicit TForm(QWidget* parent = nullptr);

    // Runs first when the window is asked to close; setting CanClose to false
    // keeps it open. An error raised here is shown and keeps it open too.
    std::function<void(QObject* Sender, bool& CanClose)> OnCloseQuery;
    // Runs next, with Action preset to caHide. An error raised here is shown
    // and the window closes all the same: refusing is OnCloseQuery's job.
    std::function<void(QObject* Sender, TCloseAction& Action)> OnClose;

    TPosition Position() const { return m_position; }
    void SetPosition(TPosition p) { m_position = p; }

    int BorderIcons() const { return m_borderIcons; }
    void SetBorderIcons(int icons);

    // The font's families in order of preference, so a name the system lacks
    // falls back to the next one.
    QStringList FontFamilies() const;
    void SetFontFamilies(const QStringList& families);
    int FontPixelSize() const;
    void SetFontPixelSize(int pixels);

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void PlaceAtFirstShow();

    TPosition m_position = poDesigned;
    int m_borderIcons = biSystemMenu | biMinimize | biMaximize;
    bool m_placed = false;
};
