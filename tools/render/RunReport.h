// The machine-readable report of a run: JSON with its keys in a fixed order,
// documented key by key in tools/render/README.md.
#pragma once

#include "RunRecord.h"

namespace marlune::render
{
    /** The report's text. Measured times are in seconds, to the millisecond;
        a time never observed, and the requests of a service whose log the
        tool cannot read, are null. */
    juce::String reportJson (const RunRecord& record);

    /** Writes reportJson (record) to the file, creating its folder. */
    bool writeReport (const RunRecord& record, const juce::File& file);
}
