/*
 * Builds the JSON request bodies sent to the render service. JsonWriter appends members to a
 * stream in call order. A stack of per-scope flags records whether each open object or array has a
 * member yet, which decides where commas and newlines go, so every begin call must be paired with
 * its end. BodySettings reads the processor's atomic settings once. writeRenderBody then turns a
 * performance's notes, bends and mods, plus those settings, into one object, leaving some fields
 * out by BodyKind.
 */
#include "RenderBody.h"

#include <charconv>
#include <cmath>

namespace marlune
{

//==============================================================================
void JsonWriter::newline()
{
    text << "\n" << juce::String::repeatedString ("  ", depth);
}

void JsonWriter::beginValue (const char* key)
{
    // An empty stack means a top-level value, which gets no comma and no newline. Inside a scope,
    // every value except the first gets a comma; the flag is then cleared and the value starts on
    // its own indented line.
    if (! firstInScope.isEmpty())
    {
        if (! firstInScope.getLast())
            text << ",";
        firstInScope.setUnchecked (firstInScope.size() - 1, false);
        newline();
    }

    // A null key writes a bare value, as array elements need. Otherwise the key is quoted and
    // escaped by JSON::toString.
    if (key != nullptr)
        text << juce::JSON::toString (juce::String (key)) << ": ";
}

JsonWriter& JsonWriter::beginObject (const char* key)
{
    beginValue (key);
    text << "{";
    firstInScope.add (true);
    ++depth;
    return *this;
}

JsonWriter& JsonWriter::endObject()
{
    // Depth drops before the newline, so the closing brace lines up with its opener. An object
    // that got no members stays "{}" on one line.
    --depth;
    const bool empty = firstInScope.getLast();
    firstInScope.removeLast();
    if (! empty)
        newline();
    text << "}";
    return *this;
}

JsonWriter& JsonWriter::beginArray (const char* key)
{
    beginValue (key);
    text << "[";
    firstInScope.add (true);
    ++depth;
    return *this;
}

JsonWriter& JsonWriter::endArray()
{
    // Mirrors endObject, so an array with no elements prints as "[]".
    --depth;
    const bool empty = firstInScope.getLast();
    firstInScope.removeLast();
    if (! empty)
        newline();
    text << "]";
    return *this;
}

juce::String JsonWriter::formatDouble (double value)
{
    // NaN and infinities both become null.
    if (! std::isfinite (value))
        return "null";

    // Fixed notation with 15 decimals, as printf's "%.15f" gives in the C
    // locale, but whatever locale the host has set: a decimal comma would
    // make the body invalid JSON. The largest double needs 326 characters.
    char buffer[400];
    const auto written = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed, 15);
    jassert (written.ec == std::errc());

    // Trim trailing zeros but keep one digit after the point, so the text
    // still reads as a double.
    juce::String s (buffer, (size_t) (written.ptr - buffer));
    if (s.containsChar ('.'))
    {
        // The loop stops at ".0", so at least one decimal always remains. For example, 0.5 prints
        // as "0.500000000000000" and trims to "0.5", while 2.0 trims only as far as "2.0".
        while (s.endsWithChar ('0') && ! s.endsWith (".0"))
            s = s.dropLastCharacters (1);
    }
    // A tiny negative value such as -1e-20 prints as all zeros with a minus sign and trims to
    // "-0.0", so it is normalised here.
    if (s == "-0.0")
        s = "0.0";
    return s;
}

JsonWriter& JsonWriter::number (const char* key, double value)
{
    beginValue (key);
    text << formatDouble (value);
    return *this;
}

JsonWriter& JsonWriter::integer (const char* key, juce::int64 value)
{
    beginValue (key);
    text << juce::String (value);
    return *this;
}

JsonWriter& JsonWriter::boolean (const char* key, bool value)
{
    beginValue (key);
    text << (value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::string (const char* key, const juce::String& value)
{
    beginValue (key);
    text << juce::JSON::toString (value);
    return *this;
}

//==============================================================================
BodySettings BodySettings::from (const MarluneInstrumentProcessor& p)
{
    // Uses the host's rate as read at this moment.
    return from (p, p.hostSampleRate.load());
}

BodySettings BodySettings::from (const MarluneInstrumentProcessor& p, double sampleRate)
{
    return { p.attack.load(), p.decay.load(), p.sustain.load(), p.release.load(), p.decayCurve.load(),
             p.loudnessGainDb.load(), p.velocityCurve.load(),
             p.normalizeLoudness.load(),
             p.timbreDynamics.load(), p.noiseDb.load(), p.loudnessFloor.load(), p.gateDb.load(),
             p.vibratoSpeedHz.load(), p.vibratoMaxSemis.load(), p.reverbTailMs.load(),
             p.muted.load(), p.chunkAtSilence.load(),
             sampleRate };
}

int outputSampleRate (double hostRate)
{
    // A NaN or absurd rate still yields a sendable integer.
    if (! (hostRate >= 8000.5))
        return 8000;
    if (hostRate > 1.0e9)
        return 1000000000;
    // For example, 44100.4 rounds to 44100 and 47999.6 rounds to 48000.
    const auto rounded = (int) std::llround (hostRate);
    return rounded < 8001 ? 8000 : rounded;
}

namespace
{
    using Processor = MarluneInstrumentProcessor;

    // Templated so that both NoteEv and NoteInfo vectors can be written; each type only needs
    // start, duration, pitch and velocity.
    template <typename NoteType>
    void writeNotes (JsonWriter& w, const std::vector<NoteType>& notes)
    {
        w.beginArray ("notes");
        for (const auto& n : notes)
        {
            w.beginObject()
             .number ("start", n.start)
             .number ("duration", n.duration)
             .integer ("pitch", n.pitch)
             .integer ("velocity", n.velocity)
             .endObject();
        }
        w.endArray();
    }

    void writePoints (JsonWriter& w, const char* arrayKey, const char* valueKey,
                      const std::vector<Processor::BendEv>& points)
    {
        w.beginArray (arrayKey);
        for (const auto& p : points)
            w.beginObject().number ("time", p.time).number (valueKey, (double) p.value).endObject();
        w.endArray();
    }
}

juce::String writeRenderBody (BodyKind kind, const BodyPerformance& performance,
                              const BodySettings& s, const juce::String& pmi)
{
    // Curves bodies leave out reverb_tail_ms, mode, out_sr, noise_db and dry.
    const bool curves = kind == BodyKind::curves;
    JsonWriter w;

    w.beginObject();
    w.string ("model", "tf48k");

    if (kind == BodyKind::wholeTake)
        w.string ("pmi", pmi);

    // If both lists are set, noteInfos is used. If neither is set, an empty "notes" array is
    // written, so the key is always present.
    if (performance.noteInfos != nullptr)
        writeNotes (w, *performance.noteInfos);
    else if (performance.notes != nullptr)
        writeNotes (w, *performance.notes);
    else
        w.beginArray ("notes").endArray();

    writePoints (w, "bends", "semis", performance.bends);
    w.number ("vibrato_speed", (double) s.vibratoSpeedHz);
    writePoints (w, "vibrato_depth", "depth", performance.mods);
    w.number ("vibrato_max_semis", (double) s.vibratoMaxSemis);

    if (! curves)
        w.number ("reverb_tail_ms", (double) s.reverbTailMs);

    w.beginObject ("adsr")
     .number ("attack", (double) s.attack)
     .number ("decay", s.muted ? mutedDecaySeconds : (double) s.decay)
     .number ("sustain", (double) s.sustain)
     .number ("release", (double) s.release)
     .number ("decay_curve", (double) s.decayCurve)
     .endObject();

    w.beginObject ("loudness")
     .number ("gain_db", (double) s.loudnessGainDb)
     .number ("vel_curve", (double) s.velocityCurve)
     .endObject();

    if (! curves)
        w.string ("mode", "ddsp");

    w.number ("total_duration", performance.totalDuration);

    if (! curves)
        w.integer ("out_sr", outputSampleRate (s.sampleRate));

    w.boolean ("normalize_loudness", s.normalizeLoudness);
    w.number ("timbre_dynamics", (double) s.timbreDynamics);

    if (! curves)
        w.number ("noise_db", (double) s.noiseDb);

    w.number ("loudness_floor_db", (double) s.loudnessFloor);
    w.number ("gate_db", (double) s.gateDb);

    if (! curves)
        w.boolean ("dry", true);

    // Chunking is requested only for a whole take with chunkAtSilence on, and always with the
    // fixed gap.
    if (kind == BodyKind::wholeTake && s.chunkAtSilence)
    {
        w.boolean ("chunk_at_silence", true);
        w.number ("chunk_gap_ms", (double) chunkGapMs);
    }

    // Closes the outer object opened at the start, which leaves the scope stack empty again.
    w.endObject();
    return w.toString();
}

} // namespace marlune
