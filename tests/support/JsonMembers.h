#pragma once

// For tests that check the order in which a request body or a report writes
// its members: the JSON parser keeps that order in the object it builds.

#include <juce_core/juce_core.h>

namespace marlune::test
{
    /** The names of an object's members in their written order; none when
        the value is not an object. */
    inline juce::StringArray memberNames (const juce::var& object)
    {
        juce::StringArray names;
        if (auto* o = object.getDynamicObject())
            for (const auto& p : o->getProperties())
                names.add (p.name.toString());
        return names;
    }
}
