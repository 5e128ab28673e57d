/*
 * Turns a RunRecord into JSON text through one JsonWriter chain: reportJson opens the top-level
 * object, writes the run settings, hands the performance, each phrase and the curves to helpers
 * that write into the same writer, then closes the object, and writeReport saves the result. Every
 * helper begins and ends its own object or array, so the nesting stays balanced whatever the
 * record holds. Times pass through toMillisecond, which leaves notSeen untouched so it still
 * reaches the writer as a non-finite number.
 */
#include "RunReport.h"

#include "RenderBody.h"

#include <algorithm>

namespace marlune::render
{
namespace
{
    /** Wall-clock measurements carry no meaning below a millisecond. */
    double toMillisecond (double seconds)
    {
        // Rounds to three decimals: 1.23456 s becomes 1234.56, rounds to 1235 and comes back as
        // 1.235; NaN fails isfinite and is returned as is, so an unobserved time is not turned
        // into a number.
        return std::isfinite (seconds) ? std::round (seconds * 1000.0) / 1000.0 : seconds;
    }

    void writePerformance (JsonWriter& w, const RunRecord& r)
    {
        w.beginObject ("performance")
         .integer ("capture_start_sample", r.captureStartSample)
         .integer ("capture_end_sample", r.captureEndSample);

        w.beginArray ("notes");
        for (const auto& n : r.notes)
            w.beginObject()
             .integer ("start_sample", n.startSample)
             .number ("start", n.start)
             .number ("duration", n.duration)
             .integer ("pitch", n.pitch)
             .integer ("velocity", n.velocity)
             .endObject();
        w.endArray();

        w.beginArray ("cuts");
        // Array elements take a null key, so each cut is written as a bare integer.
        for (const auto cut : r.cuts)
            w.integer (nullptr, cut);
        w.endArray();

        w.endObject();
    }

    void writeIntegers (JsonWriter& w, const char* key, const std::vector<int>& values)
    {
        w.beginArray (key);
        for (const auto v : values)
            w.integer (nullptr, v);
        w.endArray();
    }

    void writePhrase (JsonWriter& w, const RunRecord::Phrase& p)
    {
        w.beginObject()
         .integer ("number", p.number)
         .integer ("start_sample", p.startSample)
         .number ("duration", p.duration)
         .integer ("notes", p.notes);

        // Posts and statuses both become null rather than 0 and an empty array, so a reader can
        // tell an unreadable log from a job that made no posts.
        if (p.requestsKnown)
        {
            w.integer ("posts", p.posts);
            writeIntegers (w, "statuses", p.statuses);
        }
        else
        {
            // JSON's null, as the writer spells it for a number it cannot carry.
            w.number ("posts", notSeen).number ("statuses", notSeen);
        }

        // The difference is NaN whenever either end is notSeen, so an unpublished phrase also gets
        // a null dispatch_to_publish_s.
        w.number ("dispatched_at_s", toMillisecond (p.dispatchedAt))
         .number ("published_at_s", toMillisecond (p.publishedAt))
         .number ("dispatch_to_publish_s", toMillisecond (p.dispatchToPublish()))
         .endObject();
    }

    void writeCurves (JsonWriter& w, const RunRecord::Curves& c)
    {
        // Frames counts f0Hz, not gateMask, and only mask bytes exactly equal to 1 count as open;
        // any other nonzero byte does not.
        w.beginObject ("curves")
         .string ("outcome", outcomeName (c.outcome))
         .number ("frame_rate", c.frameRate)
         .integer ("frames", (juce::int64) c.f0Hz.size())
         .integer ("gate_open_frames", (juce::int64) std::count (c.gateMask.begin(), c.gateMask.end(), (juce::uint8) 1))
         .string ("error", c.error)
         .number ("waited_s", toMillisecond (c.waitedSeconds))
         .endObject();
    }
}

juce::String reportJson (const RunRecord& r)
{
    JsonWriter w;
    // Keys go out in this order on every run; the header promises it, so adding a key means
    // placing it deliberately.
    w.beginObject()
     .string ("midi_file", r.midiFile)
     .string ("mode", r.streaming ? "streaming" : "whole take")
     .string ("pacing", r.realtime ? "real time" : "offline")
     .number ("sample_rate", r.sampleRate)
     .integer ("block_size", r.blockSize)
     .string ("instrument", r.instrument)
     .integer ("segment_samples", r.segmentSamples);

    writePerformance (w, r);

    w.beginArray ("phrases");
    for (const auto& p : r.phrases)
        writePhrase (w, p);
    w.endArray();

    w.beginArray ("regions");
    for (const auto& region : r.regions)
        w.beginObject()
         .integer ("start_sample", region.startSample)
         .integer ("length", region.length)
         .integer ("phrase", region.phrase)
         .endObject();
    w.endArray();

    w.number ("stop_to_ready_s", toMillisecond (r.stopToReadySeconds))
     .string ("final_status", r.finalStatus)
     .string ("take_file", r.takeFile);

    writeCurves (w, r.curves);

    w.integer ("exit_code", r.exitCode)
     .string ("error", r.error)
     .endObject();

    // Ends the text with a newline, so the saved file ends with a complete line.
    return w.toString() + "\n";
}

bool writeReport (const RunRecord& record, const juce::File& file)
{
    // A failed createDirectory is not checked here; it shows up as replaceWithText returning
    // false.
    file.getParentDirectory().createDirectory();
    // The framework's default would turn every line ending into CRLF.
    return file.replaceWithText (reportJson (record), false, false, "\n");
}
}
