#pragma once
// The order of the vault's lists: labels compared after locale-independent Unicode
// lower-casing, then by UTF-16 code units. Equal lower-cased labels have no defined
// order among themselves.

#include <QString>

#include <algorithm>

namespace velmor {

inline bool labelLess(const QString& a, const QString& b) {
    return QString::compare(a.toLower(), b.toLower(), Qt::CaseSensitive) < 0;
}

// Sorts a list of records that have a `label` member.
template <typename List>
void sortByLabel(List& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& x, const auto& y) { return labelLess(x.label, y.label); });
}

} // namespace velmor
