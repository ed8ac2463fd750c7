// What a run did that may have harmed its output, one line each: samples
// at full scale (clipped), bits the stored format lost. Shown on standard
// error also under -q, and kept in the report.
#pragma once

#include "core/Summary.h"

#include <string>
#include <vector>

namespace zmedia::host {

std::vector<std::string> HarmWarnings(const RunSummary& summary);

struct RunReport;
// What the nodes' settings did not do: a DC offset node in automatic mode
// on input it does not measure. Added to the report's summary.
void AddNodeWarnings(RunReport* report);

// The warnings, each on its line after "zmedia: warning: ".
void PrintWarnings(const RunSummary& summary, FILE* to);

}  // namespace zmedia::host
