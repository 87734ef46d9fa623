/*
 * Folds text for comparison by width, kana and letter case, as a FindFold asks. Folded() runs the
 * steps in a fixed order, with Katakana() using one ICU transliterator per thread, and
 * FoldedMatch() compares two texts already folded. FoldFlags() and FoldFromFlags() pack the
 * options into an int and back, so their bits must stay in step.
 */
#include "db/Fold.h"

#include "db/DBError.h"

#include <memory>
#include <unicode/utrans.h>

namespace jetdb::text {

namespace {

struct CloseTransliterator {
    void operator()(UTransliterator* t) const { utrans_close(t); }
};

// One per thread: ICU's transliterators are not to be shared.
UTransliterator& HiraganaToKatakana()
{
    thread_local const std::unique_ptr<UTransliterator, CloseTransliterator> t = [] {
        UErrorCode status = U_ZERO_ERROR;
        UTransliterator* made = utrans_openU(u"Hiragana-Katakana", -1, UTRANS_FORWARD, nullptr, 0, nullptr, &status);
        // A throw here leaves the variable uninitialised, so the thread's next call tries again.
        if (U_FAILURE(status))
            throw EDatabaseError(QStringLiteral("ひらがなとカタカナを区別せずに比べられません"), DbCause::WrongState,
                                 QStringLiteral("ICU の変換 (Hiragana-Katakana) がありません"), QString::fromLatin1(u_errorName(status)));
        return std::unique_ptr<UTransliterator, CloseTransliterator>(made);
    }();
    return *t;
}

// Most names hold no hiragana; the transliterator is not asked about them.
bool HasHiragana(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x3041 && c.unicode() <= 0x309F) return true;
    return false;
}

QString Katakana(const QString& s)
{
    if (!HasHiragana(s)) return s;
    UTransliterator& t = HiraganaToKatakana();
    // ICU reports an overflow when the result does not fit, and each round starts again from `s`
    // with twice the room: 10 characters get 36, then 72.
    for (qsizetype capacity = s.size() * 2 + 16;; capacity *= 2) {
        QString out = s;
        out.resize(capacity);
        auto length = static_cast<int32_t>(s.size());
        int32_t limit = length;
        UErrorCode status = U_ZERO_ERROR;
        utrans_transUChars(&t, reinterpret_cast<UChar*>(out.data()), &length, static_cast<int32_t>(capacity), 0, &limit,
                           &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status))
            throw EDatabaseError(QStringLiteral("ひらがなとカタカナを区別せずに比べられません"), DbCause::WrongState, QString(),
                                 QString::fromLatin1(u_errorName(status)));
        out.truncate(length);
        return out;
    }
}

}  // namespace

QString Folded(const QString& s, const data::FindFold& fold)
{
    // Width comes first, so that the later steps see half-width ﾔﾏﾀﾞ as ヤマダ and full-width letters
    // as ASCII.
    QString out = fold.width ? s.normalized(QString::NormalizationForm_KC) : s;
    if (fold.kana) out = Katakana(out);
    if (!fold.caseSensitive) out = out.toCaseFolded();
    return out;
}

int FoldFlags(const data::FindFold& fold)
{
    // Width with letter case ignored gives 1 | 4 = 5; the default, exact fold gives 0.
    return (fold.width ? 1 : 0) | (fold.kana ? 2 : 0) | (fold.caseSensitive ? 0 : 4);
}

data::FindFold FoldFromFlags(int flags)
{
    data::FindFold fold;
    fold.width = flags & 1;
    fold.kana = flags & 2;
    fold.caseSensitive = !(flags & 4);
    return fold;
}

bool FoldedMatch(const QString& folded, const QString& needle, data::FindHow how)
{
    switch (how) {
    case data::FindHow::Prefix: return folded.startsWith(needle);
    case data::FindHow::Contains: return folded.contains(needle);
    case data::FindHow::Whole: break;
    }
    return folded == needle;
}

}  // namespace jetdb::text
