// "Did you mean ...": the names nearest to one the user mistyped, and
// names that match when case is ignored.
#pragma once

#include <string>
#include <vector>

namespace zmedia::host {

// The candidates close enough to `word` to be what was meant, nearest
// first (at most three).
std::vector<std::string> NearestNames(const std::string& word, const std::vector<std::string>& candidates);
// " (did you mean 'a' or 'b'?)", or "" when nothing is near.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& candidates);
// The one candidate equal to `word` when case is ignored; empty when none
// is, or when more than one is (then the case decides, and nothing does).
std::string MatchIgnoringCase(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace zmedia::host
