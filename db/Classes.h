#pragma once
// The string lists the workflow passes around: SQL lines and table-name lists.

#include <QString>
#include <QStringList>
#include <functional>

// An ordered list of strings. IndexOf compares without regard to letter case
// unless CaseSensitive is set, so "person" finds "PERSON".
class TStrings {
public:
    virtual ~TStrings() = default;

    int Count() const { return static_cast<int>(m_items.size()); }
    const QString& operator[](int i) const { return m_items.at(i); }
    const QString& Strings(int i) const { return m_items.at(i); }

    int Add(const QString& s);
    void Clear();
    void Assign(const QStringList& lines);
    int IndexOf(const QString& s) const;

    bool CaseSensitive() const { return m_caseSensitive; }
    void SetCaseSensitive(bool v) { m_caseSensitive = v; }

    // Every line followed by CR LF, the way command text is sent.
    QString Text() const;
    const QStringList& Items() const { return m_items; }

    // Called after every change; the query uses it to close itself.
    std::function<void()> OnChange;

private:
    void Changed();
    QStringList m_items;
    bool m_caseSensitive = false;
};

class TStringList : public TStrings {};
