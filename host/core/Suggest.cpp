/*
 * Finds the known names closest to a mistyped word and phrases them as a hint. NearestNames ranks
 * the candidates by edit distance and keeps at most three, and DidYouMean puts those into a
 * sentence. MatchIgnoringCase is separate: it accepts a name that differs only in case.
 */
#include "core/Suggest.h"

#include <algorithm>
#include <cctype>

namespace zmedia::host {

namespace {

std::string Lower(const std::string& text)
{
    std::string result = text;
    // tolower is undefined for negative values, hence the unsigned char for bytes above 127.
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

// Edits between two words (insert, delete, replace, swap of neighbours),
// case ignored.
size_t Distance(const std::string& a, const std::string& b)
{
    const std::string x = Lower(a);
    const std::string y = Lower(b);
    // d[i][j] is the number of edits between the first i letters of x and the first j of y; row
    // and column 0 are pure deletes and inserts.
    std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1));
    for (size_t i = 0; i <= x.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= y.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= x.size(); i++) {
        for (size_t j = 1; j <= y.size(); j++) {
            const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours cost one edit instead of two: "gian" is 1 away from "gain".
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[x.size()][y.size()];
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& word, const std::vector<std::string>& candidates)
{
    // A third of the word may be wrong, and two letters of any word; a
    // word that starts another (three letters at least) is near too.
    const size_t allowed = std::max<size_t>(2, word.size() / 3);
    std::vector<std::pair<size_t, std::string>> near;
    for (const std::string& candidate : candidates) {
        if (candidate == word)
            continue;
        size_t distance = Distance(word, candidate);
        const bool prefix = word.size() >= 3 && Lower(candidate).rfind(Lower(word), 0) == 0;
        if (prefix)
            distance = std::min(distance, size_t(1));
        // A name listed twice is offered once.
        if (distance <= allowed &&
            std::none_of(near.begin(), near.end(), [&](const auto& entry) { return entry.second == candidate; }))
            near.emplace_back(distance, candidate);
    }
    // Stable, so equally near names keep the candidates' order.
    std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (size_t i = 0; i < near.size() && i < 3; i++)
        names.push_back(near[i].second);
    return names;
}

std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates)
{
    const std::vector<std::string> names = NearestNames(word, candidates);
    // Empty when nothing is near, so the result can be appended to a message unconditionally.
    if (names.empty())
        return {};
    std::string text = " (did you mean ";
    for (size_t i = 0; i < names.size(); i++) {
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += "'" + names[i] + "'";
    }
    return text + "?)";
}

std::string MatchIgnoringCase(const std::string& word, const std::vector<std::string>& candidates)
{
    std::string found;
    const std::string lower = Lower(word);
    for (const std::string& candidate : candidates) {
        if (Lower(candidate) != lower)
            continue;
        // Two different names that match make the word ambiguous, as "GAIN" is for "Gain" and
        // "gain"; the same name repeated does not.
        if (!found.empty() && found != candidate)
            return {};
        found = candidate;
    }
    return found;
}

}  // namespace zmedia::host
