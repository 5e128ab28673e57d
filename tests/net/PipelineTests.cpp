// The render pipeline: request bodies, job making, the whole-take worker and
// the phrase workers, end to end against the local render service.

#include "PipelineFixture.h"
#include "PhraseReportLog.h"
#include "JsonMembers.h"
#include "DdspClient.h"
#include "PhraseJobs.h"
#include "RenderBody.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <thread>

using namespace marlune;
using namespace marlune::test;
using Processor = MarluneInstrumentProcessor;

namespace
{
    // Records a test failure that shows the text when it does not parse. The var is returned
    // either way, so the caller's checks still run against whatever the parser left and report
    // their own failures.
    juce::var parse (const juce::String& text)
    {
        juce::var v;
        EXPECT_TRUE (juce::JSON::parse (text, v).wasOk()) << text;
        return v;
    }

    // A fixed two-note performance. The second note starts 0.5 s in, at sample 24000 (0.5 ×
    // 48000). Its velocities, 127 and 1, are the two extremes the value test expects to see sent
    // unchanged.
    struct Performance
    {
        std::vector<Processor::NoteEv> notes { { 0.0, 0.5, 60, 127, 0, false }, { 0.5, 0.25, 62, 1, 24000, false } };
        std::vector<Processor::BendEv> bends { { 0.0, 0.0f }, { 0.25, 1.0f } };
        std::vector<Processor::BendEv> mods { { 0.0, 0.3f } };
    };

    // The performance is a function-local static, so the pointer to its notes stays valid for
    // every call. The 1.5 is the duration the value test reads back as total_duration.
    juce::String bodyFor (BodyKind kind, const BodySettings& settings, const juce::String& pmi = "felt-piano")
    {
        static const Performance perf;
        return writeRenderBody (kind, { &perf.notes, nullptr, perf.bends, perf.mods, 1.5 }, settings, pmi);
    }

    // Settings are read from a freshly made processor, so each test starts from the processor's
    // own defaults and then changes only what it checks.
    BodySettings defaultSettings()
    {
        Processor p;
        return BodySettings::from (p);
    }
}

//==============================================================================
TEST (RenderBody, MembersInOrderForEachVariant)
{
    auto settings = defaultSettings();

    const juce::StringArray common { "notes", "bends", "vibrato_speed", "vibrato_depth", "vibrato_max_semis" };
    struct Case { BodyKind kind; bool chunk; juce::StringArray expected; };
    // Only whole-take bodies carry pmi, and only they add the two chunk members, and only when
    // chunking at silence is on. Phrase bodies leave out pmi even with chunking on. Curves bodies
    // also leave out reverb_tail_ms, mode, out_sr, noise_db and dry.
    const Case cases[] = {
        { BodyKind::wholeTake, true,  { "model", "pmi", "notes", "bends", "vibrato_speed", "vibrato_depth", "vibrato_max_semis", "reverb_tail_ms", "adsr", "loudness", "mode", "total_duration", "out_sr", "normalize_loudness", "timbre_dynamics", "noise_db", "loudness_floor_db", "gate_db", "dry", "chunk_at_silence", "chunk_gap_ms" } },
        { BodyKind::wholeTake, false, { "model", "pmi", "notes", "bends", "vibrato_speed", "vibrato_depth", "vibrato_max_semis", "reverb_tail_ms", "adsr", "loudness", "mode", "total_duration", "out_sr", "normalize_loudness", "timbre_dynamics", "noise_db", "loudness_floor_db", "gate_db", "dry" } },
        { BodyKind::phrase,    true,  { "model", "notes", "bends", "vibrato_speed", "vibrato_depth", "vibrato_max_semis", "reverb_tail_ms", "adsr", "loudness", "mode", "total_duration", "out_sr", "normalize_loudness", "timbre_dynamics", "noise_db", "loudness_floor_db", "gate_db", "dry" } },
        { BodyKind::curves,    true,  { "model", "notes", "bends", "vibrato_speed", "vibrato_depth", "vibrato_max_semis", "adsr", "loudness", "total_duration", "normalize_loudness", "timbre_dynamics", "loudness_floor_db", "gate_db" } },
    };

    for (const auto& c : cases)
    {
        // One settings object serves every case, so chunkAtSilence is the only thing that changes
        // between them.
        settings.chunkAtSilence = c.chunk;
        const auto body = parse (bodyFor (c.kind, settings));
        // StringArray equality compares element by element, so member order is checked as well as
        // names. On failure the joined list shows the order actually written.
        EXPECT_EQ (memberNames (body), c.expected) << memberNames (body).joinIntoString (",");
        EXPECT_EQ (memberNames (body["adsr"]), (juce::StringArray { "attack", "decay", "sustain", "release", "decay_curve" }));
        EXPECT_EQ (memberNames (body["loudness"]), (juce::StringArray { "gain_db", "vel_curve" }));
        EXPECT_EQ (body["model"].toString(), "tf48k");
    }
}

TEST (RenderBody, ValuesTypesAndConversions)
{
    auto settings = defaultSettings();
    // 0.01 has no exact float. The body therefore carries the float widened to double, which the
    // text check below expects digit for digit.
    settings.attack = 0.01f;
    const auto text = bodyFor (BodyKind::wholeTake, settings);
    const auto body = parse (text);

    EXPECT_EQ (body["pmi"].toString(), "felt-piano");
    EXPECT_EQ (body["mode"].toString(), "ddsp");
    EXPECT_TRUE ((bool) body["dry"]);
    EXPECT_TRUE ((bool) body["chunk_at_silence"]);
    EXPECT_EQ ((double) body["chunk_gap_ms"], 250.0);
    EXPECT_EQ ((double) body["total_duration"], 1.5);

    // Integers stay integers, velocities are sent as played.
    const auto& notes = *body["notes"].getArray();
    ASSERT_EQ (notes.size(), 2);
    EXPECT_TRUE (notes[0]["pitch"].isInt() || notes[0]["pitch"].isInt64());
    EXPECT_EQ ((int) notes[0]["velocity"], 127);
    EXPECT_EQ ((int) notes[1]["velocity"], 1);
    EXPECT_TRUE (body["out_sr"].isInt() || body["out_sr"].isInt64());
    // A zero start is written with a decimal point, while pitch, velocity and out_sr come back as
    // JSON integers.
    EXPECT_TRUE (text.contains ("\"start\": 0.0"));

    // Floats are widened: the text carries the float's own value.
    EXPECT_TRUE (text.contains ("\"attack\": 0.009999999776483")) << text;
    // The parsed value must equal the widened float, not 0.01. The 1e-15 tolerance is far below
    // the gap of about 2.2e-10 between the two.
    EXPECT_NEAR ((double) body["adsr"]["attack"], (double) 0.01f, 1.0e-15);

    // Bend points and vibrato-depth points come from the same point type but are written with
    // different member names: semis for bends, depth for vibrato.
    EXPECT_EQ (memberNames ((*body["bends"].getArray())[0]), (juce::StringArray { "time", "semis" }));
    EXPECT_EQ (memberNames ((*body["vibrato_depth"].getArray())[0]), (juce::StringArray { "time", "depth" }));
}

TEST (RenderBody, NumbersNeverCarryMoreThanFifteenDecimals)
{
    // Each value probes an edge: a repeating fraction, a tiny magnitude, more digits than a double
    // holds, negative zero, and a huge exponent.
    for (double v : { 1.0 / 3.0, 1.0e-20, 123456.789012345678, -0.0, 1.0e300 })
    {
        const auto s = JsonWriter::formatDouble (v);
        const auto decimals = s.fromFirstOccurrenceOf (".", false, false);
        // Everything after the first point is counted, so any exponent part counts toward the 15
        // characters as well.
        EXPECT_LE (decimals.length(), 15) << s;
        EXPECT_TRUE (s.containsChar ('.')) << s;
        // The tolerance is 1e-12 of the value plus a fixed 1e-15. The fixed floor means values
        // near zero, such as -0.0 and 1e-20, are judged against 1e-15, so 1e-20 may read back as
        // 0.
        EXPECT_NEAR (s.getDoubleValue(), v, std::abs (v) * 1.0e-12 + 1.0e-15) << s;
    }
}

TEST (RenderBody, NonFiniteSettingsStillGiveValidJson)
{
    auto settings = defaultSettings();
    // NaN and infinity have no JSON number form. The check is that the body still parses and holds
    // no number for them.
    settings.decay = std::numeric_limits<float>::quiet_NaN();
    settings.vibratoSpeedHz = std::numeric_limits<float>::infinity();
    settings.sampleRate = std::numeric_limits<double>::quiet_NaN();

    const auto body = parse (bodyFor (BodyKind::wholeTake, settings));
    // Each non-finite float reads back as a void var rather than as a number.
    EXPECT_TRUE (body["adsr"]["decay"].isVoid());
    EXPECT_TRUE (body["vibrato_speed"].isVoid());
    // A NaN sample rate ends at 8000, the same floor the next test sees for 4000 Hz.
    EXPECT_EQ ((int) body["out_sr"], 8000);
}

TEST (RenderBody, MutedDecayAndOutputRate)
{
    auto settings = defaultSettings();
    settings.decay = 3.0f;

    // The muted decay is a constant, not a float setting: exactly 0.15.
    settings.muted = true;
    for (auto kind : { BodyKind::wholeTake, BodyKind::phrase, BodyKind::curves })
    {
        const auto text = bodyFor (kind, settings);
        // The text must hold 0.15 exactly. The float nearest 0.15, widened, would print as
        // 0.150000005960464 instead.
        EXPECT_TRUE (text.contains ("\"decay\": 0.15,")) << text;
        EXPECT_EQ ((double) parse (text)["adsr"]["decay"], 0.15);
    }
    settings.muted = false;
    // Unmuted, the 3.0 setting goes through. 3.0 is exact as a float, so exact equality holds.
    EXPECT_EQ ((double) parse (bodyFor (BodyKind::phrase, settings))["adsr"]["decay"], 3.0);

    struct Case { double rate; int expected; };
    // Rates are rounded to the nearest integer and floored at 8000. So 8000.4 gives 8000, 8000.6
    // gives 8001, 48000.5 rounds half away from zero to 48001, and 4000 is raised to 8000.
    for (const auto c : { Case { 44100.0, 44100 }, Case { 96000.0, 96000 }, Case { 4000.0, 8000 },
                          Case { 8000.4, 8000 }, Case { 8000.6, 8001 }, Case { 48000.5, 48001 } })
        EXPECT_EQ (outputSampleRate (c.rate), c.expected) << c.rate;
}

//==============================================================================
namespace
{
    // Builds a note with velocity 100 and a sample position rounded from its start time, so 0.5 s
    // at 48000 Hz is sample 24000. Open notes are given duration 0 here, and the job and snapshot
    // code supplies their length.
    Processor::NoteEv note (double start, double duration, int pitch, double rate = 48000.0, bool open = false)
    {
        return { start, duration, pitch, 100, (juce::int64) std::llround (start * rate), open };
    }
}

TEST (PhraseJobs, ThreePhrasesAtTheDocumentedSpans)
{
    const double rate = 48000.0;
    const std::vector<Processor::NoteEv> notes { note (0.0, 0.2, 60), note (0.5, 0.2, 62), note (2.0, 0.2, 64) };
    const std::vector<Processor::BendEv> bends { { 0.0, 0.0f } }, mods { { 0.0, 0.0f } };
    // Cuts at 0.5 s and 2.0 s put exactly one note in each of the three spans.
    const juce::int64 cuts[] = { 24000, 96000 };
    const juce::int64 end = 3 * 48000;

    juce::int32 next = 0;
    auto a = jobs::makePhraseJob (notes, bends, mods, next, 0, cuts[0], 0, rate);
    auto b = jobs::makePhraseJob (notes, bends, mods, next, cuts[0], cuts[1], 0, rate);
    auto c = jobs::makePhraseJob (notes, bends, mods, next, cuts[1], end, 0, rate);
    ASSERT_TRUE (a && b && c);

    struct Expect { const Processor::RenderJob& job; juce::int64 start; double length; double firstNoteStart; };
    // A span's length is the shorter of the span itself and its last note's end plus a one-second
    // tail. For a: min(0.5, 0.2 + 1) = 0.5. For b: min(1.5, 1.2) = 1.2. For c: min(1.0, 1.2) =
    // 1.0. Note times are relative to the span start, so each first note starts at 0.
    for (const auto& e : { Expect { *a, 0, 0.5, 0.0 }, Expect { *b, 24000, 1.2, 0.0 }, Expect { *c, 96000, 1.0, 0.0 } })
    {
        EXPECT_EQ (e.job.startSample, e.start);
        EXPECT_NEAR (e.job.totalDuration, e.length, 1.0e-9);
        ASSERT_EQ (e.job.notes.size(), 1u);
        EXPECT_NEAR (e.job.notes[0].start, e.firstNoteStart, 1.0e-9);
        EXPECT_FALSE (e.job.notes[0].open);
    }
    // next carries the number of notes consumed across calls, so each span resumes after the
    // previous one's notes. Three notes give 3.
    EXPECT_EQ (next, 3);
    EXPECT_FALSE (jobs::makePhraseJob (notes, bends, mods, next, end, end + 100, 0, rate)); // all consumed
}

TEST (PhraseJobs, SpanLengthsTailsAndOpenNotes)
{
    const double rate = 48000.0;
    struct Case { const char* name; std::vector<Processor::NoteEv> notes; juce::int64 a, b; double length; double lastDuration; };
    // The one-second tail and the 0.05 s floor at work: 0.01 + 1 = 1.01. A 960-sample span is 0.02
    // s and is raised to 0.05. An open note runs to the span end, 2.0 − 0.5 = 1.5. An open note at
    // 1.9999 s has 5 samples left and gets the 0.001 s minimum duration.
    const Case cases[] = {
        { "tail of one second after the last note", { note (0.0, 1.0, 60) }, 0, 5 * 48000, 2.0, 1.0 },
        { "cut 0.4 s after the last note",          { note (0.0, 1.0, 60) }, 0, (juce::int64) (1.4 * 48000), 1.4, 1.0 },
        { "short note at the span start",           { note (0.0, 0.01, 60) }, 0, 10 * 48000, 1.01, 0.01 },
        { "0.05 s floor",                           { note (0.0, 0.01, 60) }, 0, 960, 0.05, 0.01 },
        { "open note lasts to the span end",        { note (0.5, 0.0, 60, rate, true) }, 0, 2 * 48000, 2.0, 1.5 },
        { "open note at the very end",              { note (1.9999, 0.0, 60, rate, true) }, 0, 2 * 48000, 2.0, 0.001 },
    };
    for (const auto& c : cases)
    {
        juce::int32 next = 0;
        auto job = jobs::makePhraseJob (c.notes, { { 0.0, 0.0f } }, { { 0.0, 0.0f } }, next, c.a, c.b, 0, rate);
        ASSERT_TRUE (job) << c.name;
        EXPECT_NEAR (job->totalDuration, c.length, 1.0e-6) << c.name;
        EXPECT_NEAR (job->notes.back().duration, c.lastDuration, 1.0e-6) << c.name;
    }
}

TEST (PhraseJobs, NoteAtTheCutBelongsToTheNextSpan)
{
    const std::vector<Processor::NoteEv> notes { note (0.0, 0.1, 60), note (0.5, 0.1, 62) };
    juce::int32 next = 0;
    // The cut is at 24000, the second note's own start sample. The span excludes its end, so only
    // the first note goes in and next stops at 1.
    auto first = jobs::makePhraseJob (notes, {}, {}, next, 0, 24000, 0, 48000.0);
    ASSERT_TRUE (first);
    EXPECT_EQ (first->notes.size(), 1u);
    EXPECT_EQ (next, 1);

    // A span without notes is dropped and consumes nothing.
    const std::vector<Processor::NoteEv> late { note (3.0, 0.1, 60) };
    next = 0;
    // The span ends at 1 s, before the note at 3 s, so there is no job and next stays at 0 for the
    // span that will hold it.
    EXPECT_FALSE (jobs::makePhraseJob (late, {}, {}, next, 0, 48000, 0, 48000.0));
    EXPECT_EQ (next, 0);
}

TEST (PhraseJobs, ControllerPointsCarriedIntoAPhrase)
{
    const std::vector<Processor::NoteEv> notes { note (1.0, 0.2, 60) };
    // bendInForce and modInForce are the values in force at the span start. A bend of 0 adds no
    // point. A mod value is carried even when it is 0, so mods always hold one point.
    struct Case { float bendInForce; float modInForce; size_t bends; size_t mods; };
    for (const auto c : { Case { 0.0f, 0.0f, 0, 1 }, Case { 2.0f, 0.6f, 1, 1 } })
    {
        // The points at 0.8 and 0.9 s fall before the span, which starts at 48000 (1.0 s). Only
        // their values reach the phrase, as a point at its time 0.
        const std::vector<Processor::BendEv> bends { { 0.0, 0.0f }, { 0.8, c.bendInForce } };
        const std::vector<Processor::BendEv> mods { { 0.0, 0.1f }, { 0.9, c.modInForce } };
        juce::int32 next = 0;
        auto job = jobs::makePhraseJob (notes, bends, mods, next, 48000, 96000, 0, 48000.0);
        ASSERT_TRUE (job);
        ASSERT_EQ (job->bends.size(), c.bends);
        ASSERT_EQ (job->mods.size(), c.mods);
        if (c.bends > 0)
        {
            EXPECT_EQ (job->bends[0].time, 0.0);
            EXPECT_EQ (job->bends[0].value, c.bendInForce);
        }
        EXPECT_EQ (job->mods[0].time, 0.0);
        EXPECT_EQ (job->mods[0].value, c.modInForce);
    }

    // Points inside the span are shifted to the phrase start; later ones dropped.
    const std::vector<Processor::BendEv> moving { { 0.0, 0.0f }, { 1.1, 1.0f }, { 9.0, 2.0f } };
    juce::int32 next = 0;
    auto job = jobs::makePhraseJob (notes, moving, {}, next, 48000, 96000, 0, 48000.0);
    ASSERT_TRUE (job);
    ASSERT_EQ (job->bends.size(), 1u);
    // The 1.1 s point lands 0.1 s into the span. The 9.0 s point lies past the span end at 2.0 s.
    // The value 0 in force at 1.0 s adds no point, as in the first case.
    EXPECT_NEAR (job->bends[0].time, 0.1, 1.0e-9);
}

TEST (TakeSnapshot, HeldNotesZeroLengthNotesAndTheFloor)
{
    const double rate = 48000.0;
    {
        // From sample 1000 to 97000 the take lasts 2.0 s. The held note at 0.5 s is closed at the
        // end with 1.5 s. The closed zero-length note at 0.2 s is dropped, leaving one note.
        auto take = jobs::makeTakeSnapshot ({ note (0.5, 0.0, 60, rate, true), note (0.2, 0.0, 61) }, {}, {}, 1000, 1000 + 96000, rate);
        ASSERT_EQ (take.notes.size(), 1u);
        EXPECT_NEAR (take.notes[0].start, 0.5, 1e-12);
        EXPECT_NEAR (take.notes[0].duration, 1.5, 1e-12);
        EXPECT_FALSE (take.notes[0].open);
        EXPECT_NEAR (take.duration, 2.0, 1e-12);
        EXPECT_EQ (take.startSample, 1000);
    }
    {
        // A held note 24 samples (0.0005 s) from the end gets the same 0.001 s minimum as in
        // phrase jobs.
        auto take = jobs::makeTakeSnapshot ({ note (1.9995, 0.0, 60, rate, true) }, {}, {}, 0, 96000, rate);
        EXPECT_NEAR (take.notes[0].duration, 0.001, 1e-12);
    }
    {
        // 960 samples is 0.02 s, raised to the 0.05 s floor for the take's duration.
        auto take = jobs::makeTakeSnapshot ({ note (0.0, 0.01, 60) }, {}, {}, 0, 960, rate);
        EXPECT_NEAR (take.duration, 0.05, 1e-12);
    }
}

TEST (CompletionText, SaysWhatToDoNextAndWhatWasNotCaptured)
{
    struct Case { double notes, bends, mods; bool offline; const char* expected; };
    // A time of -1 means nothing was lost. Times show minutes:seconds, or hours:minutes:seconds
    // past an hour, with the seconds truncated: 822.4 gives 13:42, 9.99 gives 0:09, 3725 gives
    // 1:02:05 and 600 gives 10:00.
    const Case cases[] = {
        { -1, -1, -1, false, "Take ready (3 clips) - press play to hear it in place." },
        { -1, -1, -1, true,  "Take ready (3 clips) - run Freeze again to commit." },
        { 822.4, -1, -1, false, "Take ready (3 clips) - notes after 13:42 were not captured." },
        { -1, 65.0, 3725.0, false, "Take ready (3 clips) - pitch bends after 1:05 and modulation after 1:02:05 were not captured." },
        { 0.5, 9.99, 600.0, true, "Take ready (3 clips) - notes after 0:00, pitch bends after 0:09 and modulation after 10:00 were not captured - run Freeze again to commit." },
    };
    for (const auto& c : cases)
        EXPECT_EQ (jobs::takeReadyText ("3 clips", c.offline, jobs::lostEventsText (c.notes, c.bends, c.mods)), c.expected);
}

TEST (MonoMix, AveragesChannels)
{
    juce::AudioBuffer<float> stereo (2, 4);
    for (int i = 0; i < 4; ++i) { stereo.setSample (0, i, 0.5f); stereo.setSample (1, i, -0.25f); }
    auto mono = jobs::mixToMono (stereo);
    EXPECT_EQ (mono.getNumChannels(), 1);
    // Averaging 0.5 and -0.25 gives 0.125, where a plain sum would give 0.25.
    EXPECT_FLOAT_EQ (mono.getSample (0, 3), 0.125f);
}

TEST (ReplyResampling, PutsEverySampleWhereItBelongsInTime)
{
    // A 440 Hz tone with a click, from each rate a service might answer at to
    // each rate a take may be counted at: the same seconds long, the tone
    // where it was (within the filter's error), the click at its time.
    const std::pair<double, double> cases[] = { { 44100.0, 48000.0 }, { 48000.0, 44100.0 }, { 48000.0, 96000.0 }, { 22050.0, 48000.0 }, { 48000.0, 48000.5 } };
    // The last case is a ratio only just off one. Its 48000 samples come out as llround(48000.5) =
    // 48001.
    for (const auto& [from, to] : cases)
    {
        SCOPED_TRACE (juce::String (from) + " Hz to " + juce::String (to) + " Hz");
        // A one-second input, with as many samples as the source rate.
        const auto length = (int) from;
        juce::AudioBuffer<float> tone (1, length);
        for (int i = 0; i < length; ++i)
            tone.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / from));

        const auto out = marlune::resampleMono (tone, from, to);
        ASSERT_EQ (out.getNumChannels(), 1);
        // The output length is the input rescaled and rounded, so 44100 samples from 44100 to
        // 48000 Hz gives 48000.
        EXPECT_EQ (out.getNumSamples(), (int) std::llround (length * to / from));

        // The framework's windowed sinc passes the tone about 1% low (0.09 dB);
        // in time it is exact.
        double worst = 0.0, outEnergy = 0.0, expectedEnergy = 0.0;
        // 500 samples are skipped at each end so the comparison stays clear of the buffer edges.
        for (int k = 500; k < out.getNumSamples() - 500; ++k)
        {
            const auto expected = 0.5 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * k / to);
            worst = juce::jmax (worst, std::abs (out.getSample (0, k) - expected));
            outEnergy += juce::square ((double) out.getSample (0, k));
            expectedEnergy += expected * expected;
        }
        // The RMS ratio must sit within 0.1 dB of the ideal tone. The 0.006 bound on any sample is
        // about 1.2% of the 0.5 amplitude.
        EXPECT_NEAR (juce::Decibels::gainToDecibels (std::sqrt (outEnergy / expectedEnergy)), 0.0, 0.1);
        EXPECT_LT (worst, 0.006);

        // A lone click a quarter of the way in: the loudest output sample is at its time.
        juce::AudioBuffer<float> click (1, length);
        click.clear();
        // From 44100 to 48000 Hz the click at sample 11025 should peak near 11025 × 48000 / 44100
        // = 12000.
        click.setSample (0, length / 4, 1.0f);
        const auto moved = marlune::resampleMono (click, from, to);
        const auto* x = moved.getReadPointer (0);
        // Compares absolute values, so a negative lobe counts as a peak as well.
        const auto peak = std::max_element (x, x + moved.getNumSamples(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - x;
        EXPECT_NEAR ((double) peak, (length / 4) * to / from, 1.0);
    }
}

//==============================================================================
namespace
{
    // Notes starting at 0, 0.5 and 2.0 s. At 48000 Hz these are 0, 24000 and 96000 samples from
    // the origin, the three region starts the streamed test expects.
    const std::vector<PlayedNote> threePhrases { { 0.0, 0.2, 60 }, { 0.5, 0.7, 64 }, { 2.0, 2.2, 67 } };
}

TEST_F (PipelineTest, StreamedCaptureOfThreePhrasesEndsAsThreeRegionsAndAStreamFile)
{
    signInDirectly();
    // Ten seconds into the timeline, so region starts are absolute samples rather than offsets
    // from zero.
    const juce::int64 origin = 480000;
    processor->arm();
    playPerformance (*host, threePhrases, 3.0, origin);

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->state.load(), Processor::Idle);
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");
    // Three dispatched jobs show the capture was cut into one job per phrase.
    EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), 3);

    auto regions = regionsCopy();
    ASSERT_EQ (regions.size(), 3u);
    std::vector<juce::int64> starts;
    for (auto& r : regions) starts.push_back (r.startSample);
    // Sorted, so the check does not depend on the order the regions are stored in.
    std::sort (starts.begin(), starts.end());
    EXPECT_EQ (starts, (std::vector<juce::int64> { origin, origin + 24000, origin + 96000 }));

    // The stream file holds each phrase at its offset from the first phrase.
    EXPECT_EQ (processor->getLastTakeFile(), streamFile().getFullPathName());
    juce::MemoryBlock bytes;
    ASSERT_TRUE (streamFile().loadFileAsData (bytes));
    juce::AudioBuffer<float> stream;
    double rate = 0;
    ASSERT_TRUE (DdspClient::wavToBuffer (bytes, stream, rate));
    EXPECT_EQ (rate, 48000.0);
    const auto origin0 = starts.front();
    for (auto s : starts)
        EXPECT_GT (stream.getRMSLevel (0, (int) (s - origin0) + 500, 2000), 0.001f) << "phrase at " << s;
    // The window ending 1000 samples before the third phrase must be under 30% of the level just
    // after it. This shows that phrase was placed at its own offset, not earlier.
    EXPECT_LT (stream.getRMSLevel (0, (int) (origin + 96000 - origin0) - 3000, 2000), 0.3f * stream.getRMSLevel (0, (int) (origin + 96000 - origin0) + 500, 2000));

    // The takes now play in place of the live sound.
    host->play (origin + 96000 + 480);
    const auto played = host->run (4800);
    float peak = 0;
    for (auto x : played) peak = juce::jmax (peak, std::abs (x));
    EXPECT_GT (peak, 0.01f);
}

TEST_F (PipelineTest, WholeTakeEndsAsOneRegionATakeFileAndPlaysInPlace)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    processor->arm();
    // One note from 0.1 s in a one-second capture starting at sample 48000, rendered as a single
    // whole take.
    playPerformance (*host, { { 0.1, 0.6, 69 } }, 1.0, 48000);

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->getStatus(), "Take ready (1 total) - press play to hear it in place.");
    EXPECT_EQ (processor->getNumRegions(), 1);
    const juce::File take (processor->getLastTakeFile());
    EXPECT_TRUE (take.existsAsFile());
    EXPECT_TRUE (take.getFileName().startsWith ("marlune_take_"));
    EXPECT_TRUE (take.getFileName().endsWith (".wav"));
    EXPECT_EQ (take.getParentDirectory(), processor->getTakeFolder());
    EXPECT_EQ (processor->getTakeFolder().getParentDirectory(), juce::File::getSpecialLocation (juce::File::tempDirectory));

    const auto renders = service.requestsTo ("/v1/renders");
    ASSERT_EQ (renders.size(), 1u);
    const auto body = juce::JSON::parse (toJuce (renders[0].body));
    EXPECT_EQ (body["pmi"].toString(), "nylon-guitar");
    EXPECT_NEAR ((double) body["total_duration"], 1.0, 0.011);

    // 9600 samples (0.2 s) after the take start, inside the note played from 0.1 s.
    host->play (48000 + 9600);
    const auto played = host->run (4800);
    EXPECT_GT (*std::max_element (played.begin(), played.end()), 0.01f);

    // The curves of the take are fetched afterwards.
    EXPECT_TRUE (eventually ([this] { return processor->getCurves().ok; }));
    // The take file is in the system temp folder and not the stream file that SetUp clears, so it
    // is removed here.
    take.deleteFile();
}

TEST_F (PipelineTest, ARenderThatComesBackAtAnotherRateIsHeardAtTheRightSpeed)
{
    // The service's WAV claims another rate than the one asked: the clip is
    // converted, so it lasts as many seconds as the service meant and its
    // samples are not played faster or slower.
    signInDirectly();
    struct Case { bool streaming; int claimedRate; };
    for (const auto c : { Case { false, 24000 }, Case { true, 24000 }, Case { false, 96000 }, Case { true, 96000 } })
    {
        SCOPED_TRACE (juce::String (c.streaming ? "streamed" : "whole take") + " at " + juce::String (c.claimedRate));
        processor->streamWhileRecording = c.streaming;
        // Regions are cleared for each case, so its two passes leave exactly two regions.
        processor->clearRegions();

        // The first pass is answered at the requested rate and gives the length the converted clip
        // is compared with.
        processor->arm();
        playPerformance (*host, { { 0.0, 0.4, 60 } }, 0.6);
        ASSERT_TRUE (waitUntilIdle());
        const auto asked = regionsCopy();
        ASSERT_EQ (asked.size(), 1u);

        service.answerAtRate ("/v1/renders", c.claimedRate);
        processor->arm();
        playPerformance (*host, { { 0.0, 0.4, 60 } }, 0.6);
        ASSERT_TRUE (waitUntilIdle());
        EXPECT_TRUE (processor->getStatus().startsWith ("Take ready")) << processor->getStatus();
        const auto regions = regionsCopy();
        ASSERT_EQ (regions.size(), 2u);
        const auto& converted = regions.back();
        // The expected length is the first clip's samples × 48000 / claimedRate, within one
        // sample. So 24000 doubles it and 96000 halves it.
        EXPECT_NEAR ((double) converted.audio.getNumSamples(),
                     asked[0].audio.getNumSamples() * 48000.0 / c.claimedRate, 1.0);
    }
}

TEST_F (PipelineTest, WholeTakeFailures)
{
    struct Case
    {
        const char* name;
        bool signedIn;
        bool keepRefresh;
        std::function<void (service::RenderService&)> fault;
        const char* status;
        bool tokensCleared;
        bool statusGoesOn = false;  // `status` begins the text, which goes on with sizes
    };
    // With keepRefresh false, only the refresh token is removed after signing in. tokensCleared is
    // true only where a failed refresh should also leave the access token empty.
    const Case cases[] = {
        { "not signed in", false, true, {}, "Sign in to render your take.", false },
        { "401 without refresh token", true, false, [] (auto& s) { s.failWithStatus ("/v1/renders", 401); }, "Error: render HTTP 401", false },
        { "refresh fails", true, true, [] (auto& s) { s.failWithStatus ("/v1/renders", 401); s.failWithStatus ("/v1/auth/refresh", 401); }, "Please sign in again.", true },
        { "other status", true, true, [] (auto& s) { s.failWithStatus ("/v1/renders", 422); }, "Error: render HTTP 422", false },
        { "undecodable", true, true, [] (auto& s) { s.sendNonWav ("/v1/renders"); }, "Error: could not decode the guitar audio.", false },
        { "WAV data cut short", true, true, [] (auto& s) { s.sendTruncatedWav ("/v1/renders"); },
          "Error: render reply cut off: its audio holds ", false, true },
        { "reply cut off", true, true, [] (auto& s) { s.cutOffReplies ("/v1/renders"); }, "Error: render reply cut off after ", false, true },
    };

    processor->streamWhileRecording = false;
    for (const auto& c : cases)
    {
        // The service and processor persist across the loop, so faults and both tokens are reset
        // before each case.
        service.clearFaults();
        {
            const juce::ScopedLock al (processor->accountLock);
            processor->accessToken.clear();
            processor->refreshToken.clear();
        }
        if (c.signedIn)
            signInDirectly();
        if (! c.keepRefresh)
        {
            const juce::ScopedLock al (processor->accountLock);
            processor->refreshToken.clear();
        }
        if (c.fault) c.fault (service);

        const int regionsBefore = processor->getNumRegions();
        processor->arm();
        playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);
        ASSERT_TRUE (waitUntilIdle()) << c.name;
        EXPECT_EQ (processor->state.load(), Processor::Error) << c.name;
        if (c.statusGoesOn)
            EXPECT_TRUE (processor->getStatus().startsWith (c.status)) << c.name << ": " << processor->getStatus();
        else
            EXPECT_EQ (processor->getStatus(), c.status) << c.name;
        // A failed take adds no region to whatever earlier cases left.
        EXPECT_EQ (processor->getNumRegions(), regionsBefore) << c.name;
        // The left side can only be true for signed-in cases. For the not-signed-in case it is
        // false whatever the token holds.
        EXPECT_EQ (accessToken().isEmpty() && c.signedIn, c.tokensCleared) << c.name;
    }
}

TEST_F (PipelineTest, WholeTakeRefreshesOnceOn401AndPostsAgain)
{
    signInDirectly();
    const auto oldToken = accessToken();
    // Every token issued so far is refused, so the first render post gets a 401.
    service.expireAllAccessTokens();
    processor->streamWhileRecording = false;
    processor->arm();
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->state.load(), Processor::Idle);
    // One refresh, then one repeat of the render, so two render posts in all.
    EXPECT_EQ (service.requestsTo ("/v1/auth/refresh").size(), 1u);
    EXPECT_EQ (service.requestsTo ("/v1/renders").size(), 2u);
    EXPECT_NE (accessToken(), oldToken);
    EXPECT_FALSE (accessToken().isEmpty());
}

TEST_F (PipelineTest, WholeTakeWaitsOutAWarmingEngine)
{
    signInDirectly();
    // Per the counts below, the render's 503 leads to polling warmup-status until it reports
    // ready, then to a second render post.
    service.failWithStatus ("/v1/renders", 503);
    service.failWithStatus ("/v1/renders/warmup-status", 503);   // not ready
    service.sendMalformedJson ("/v1/renders/warmup-status");      // not JSON: not ready either
    processor->streamWhileRecording = false;
    processor->arm();
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);

    EXPECT_TRUE (eventually ([this] { return processor->getStatus() == "Engine warming up. This may take a bit longer."; }, 5000));
    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->state.load(), Processor::Idle);
    EXPECT_EQ (service.requestsTo ("/v1/renders/warmup-status").size(), 3u); // ready on the third poll
    EXPECT_EQ (service.requestsTo ("/v1/renders").size(), 2u);
    for (const auto& r : service.requestsTo ("/v1/renders/warmup-status"))
        EXPECT_EQ (r.method, "GET");
}

TEST_F (PipelineTest, StreamedPhraseRetriesWhileTheEngineIsUnavailable)
{
    struct Case { int failures; bool published; };
    // Four 503s then a success, or five 503s. A phrase is posted at most five times, so five
    // failures leave it unpublished.
    for (const auto c : { Case { 4, true }, Case { 5, false } })
    {
        signInDirectly();
        processor->arm();
        // The log is cleared and tokens reissued each pass, so the post count is this case's
        // alone.
        service.clearLog();
        service.failWithStatus ("/v1/renders", 503, c.failures);
        const int before = processor->getNumRegions();
        dispatch ({ job (0, 0.5) });

        ASSERT_TRUE (waitUntilIdle());
        EXPECT_EQ (processor->getNumRegions() - before, c.published ? 1 : 0);
        // jmin caps the expected posts at five: 4 failures give 4 + 1 = 5 posts, and 5 failures
        // also give 5.
        EXPECT_EQ (service.requestsTo ("/v1/renders").size(), (size_t) juce::jmin (c.failures + 1, 5));
        EXPECT_EQ (processor->getStatus(), c.published ? "Take ready (1 clips) - press play to hear it in place."
                                                       : "Error: no phrase of this take could be rendered - phrase 1 failed: render HTTP 503.");
        EXPECT_EQ (processor->state.load(), c.published ? Processor::Idle : Processor::Error);
    }
}

TEST_F (PipelineTest, TwoWorkersHitting401TogetherRefreshOnce)
{
    signInDirectly();
    // All three phrase workers meet a 401 at about the same time. Exactly one refresh may reach
    // the service, and all three regions must still arrive.
    service.expireAllAccessTokens();
    dispatch ({ job (0, 0.4), job (48000, 0.4), job (96000, 0.4) });

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (service.requestsTo ("/v1/auth/refresh").size(), 1u);
    EXPECT_EQ (processor->getNumRegions(), 3);
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");
}

TEST_F (PipelineTest, PhraseFailuresByKind)
{
    struct Case
    {
        const char* name;
        std::function<void (service::RenderService&)> fault;
        bool signedIn;
        const char* renderText; // the text renderOneJob sets, seen before the worker's own
        const char* why;        // and what the take's text says of it
        bool whyIsWhole = true; // false: `why` begins the reason (it goes on with sizes and times)
    };
    // The reason names the service's address, so it is built at run time. The case keeps a raw
    // pointer into this String, which lives until the test ends.
    const auto silentService = "Marlune at " + toJuce (service.baseUrl()) + " stopped answering (nothing received for ";
    const Case cases[] = {
        { "not signed in", {}, false, "Sign in to render your take.", "not signed in" },
        { "refresh fails", [] (auto& s) { s.failWithStatus ("/v1/renders", 401); s.failWithStatus ("/v1/auth/refresh", 401); }, true,
          "Please sign in again.", "the sign-in has expired" },
        { "other status", [] (auto& s) { s.failWithStatus ("/v1/renders", 400); }, true, "Error: render HTTP 400", "render HTTP 400" },
        { "undecodable", [] (auto& s) { s.sendNonWav ("/v1/renders"); }, true, nullptr, "its audio could not be decoded" },
        { "WAV data cut short", [] (auto& s) { s.sendTruncatedWav ("/v1/renders"); }, true, nullptr,
          "render reply cut off: its audio holds ", false },
        { "reply cut off", [] (auto& s) { s.cutOffReplies ("/v1/renders"); }, true, nullptr, "render reply cut off after ", false },
        { "service fell silent", [] (auto& s) { s.delayReplies ("/v1/renders", 60000); }, true, nullptr, silentService.toRawUTF8(), false },
    };

    // Lowered to 300 ms, so the case whose replies are held for a minute reports the silence
    // quickly.
    processor->timings.renderSilenceFloorMs = 300;
    for (const auto& c : cases)
    {
        service.clearFaults();
        {
            const juce::ScopedLock al (processor->accountLock);
            processor->accessToken.clear();
            processor->refreshToken.clear();
        }
        if (c.signedIn) signInDirectly();
        if (c.fault) c.fault (service);
        processor->arm();
        // The log is cleared after arming, so only this phrase's posts are counted.
        service.clearLog();

        // Not final yet, so the take stays open and the interim text for 0 of 1 rendered can be
        // observed before the end is marked.
        dispatch ({ job (0, 0.3) }, false);
        ASSERT_TRUE (eventually ([&] { return processor->getStatus() == "A phrase failed to render (0/1)."; })) << c.name << ": " << processor->getStatus();
        // An empty final dispatch adds no job. It only marks the take as ended and signals a
        // worker once.
        dispatch ({}, true);
        ASSERT_TRUE (waitUntilIdle()) << c.name;
        // Nothing rendered is a failure, not a ready take.
        const auto expected = "Error: no phrase of this take could be rendered - phrase 1 failed: " + juce::String (c.why);
        if (c.whyIsWhole)
            EXPECT_EQ (processor->getStatus(), expected + ".") << c.name;
        else
            EXPECT_TRUE (processor->getStatus().startsWith (expected)) << c.name << ": " << processor->getStatus();
        EXPECT_EQ (processor->state.load(), Processor::Error) << c.name;
        EXPECT_EQ (processor->getNumRegions(), 0) << c.name;
        // A reply that began, or a service that fell silent, may have
        // rendered the phrase already: it is never posted again.
        EXPECT_LE (service.requestsTo ("/v1/renders").size(), 1u) << c.name;
        EXPECT_FALSE (streamFile().exists()) << c.name << ": nothing of it in a take file";
    }
}

TEST_F (PipelineTest, ATakeOfManyPhrasesUsesOneConnectionPerWorker)
{
    signInDirectly();
    processor->arm();
    service.clearLog();
    std::vector<Processor::RenderJob> many;
    // 24 phrases one second apart, with pitches 48 to 71.
    for (int i = 0; i < 24; ++i)
        many.push_back (job (i * 48000, 0.2, 48 + i));
    dispatch (std::move (many));

    ASSERT_TRUE (waitUntilIdle (30000));
    EXPECT_EQ (processor->getNumRegions(), 24);
    EXPECT_EQ (service.requestsTo ("/v1/renders").size(), 24u);
    // At most three connections for 24 posts means each of the three workers reuses its own
    // connection.
    EXPECT_LE (service.connectionsUsed ("/v1/renders"), 3u) << "three phrase workers";
}

TEST_F (PipelineTest, ClosingWhileEveryWorkerReadsAReplyPublishesNothingCutOff)
{
    signInDirectly();
    processor->arm();
    PhraseReportLog reports;
    reports.attach (*processor);
    const auto file = streamFile();

    // Each reply stops half way through its body for a minute.
    service.cutOffReplies ("/v1/renders", 3, 60000);
    dispatch ({ job (0, 0.3), job (48000, 0.3), job (96000, 0.3) }, false);
    // Waits until every request has had its 200 status, so all three workers are inside reply
    // bodies when the processor is destroyed.
    ASSERT_TRUE (eventually ([this]
    {
        const auto log = service.requestsTo ("/v1/renders");
        return log.size() == 3 && std::all_of (log.begin(), log.end(), [] (const auto& r) { return r.status == 200; });
    }));

    const auto closedAt = juce::Time::getMillisecondCounterHiRes();
    // A rise in this count between here and after destruction would mean some stop had to wait its
    // patience out.
    const auto runOutsBefore = marlune::StoppableThread::stopPatienceRunOutCount();
    host.reset();
    processor.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - closedAt, notTheServicesMinuteMs);
    EXPECT_EQ (marlune::StoppableThread::stopPatienceRunOutCount(), runOutsBefore) << "every request was cancelled at once";

    // Each phrase reports once, as cancelled and not published.
    const auto entries = reports.all();
    ASSERT_EQ (entries.size(), 3u);
    for (const auto& e : entries)
    {
        EXPECT_FALSE (e.report.published);
        EXPECT_EQ (e.report.failure, "render reply cancelled");
    }
    EXPECT_FALSE (file.exists()) << "nothing of a cut-off reply in the take file";
}

namespace
{
    service::RenderService::Options slowPerSecondOfAudio()
    {
        service::RenderService::Options o;
        o.renderLatencyFactor = 0.3; // seconds of waiting per second of audio
        return o;
    }

    // A fixture whose service waits 0.3 s per second of audio, so a 3 s phrase takes about 0.9 s
    // and a 0.3 s phrase about 0.09 s.
    class SlowServicePipelineTest : public PipelineTest
    {
    protected:
        SlowServicePipelineTest() : PipelineTest (slowPerSecondOfAudio()) {}
    };
}

TEST_F (SlowServicePipelineTest, AnEarlierPhraseFinishingLastStillTakesItsPlace)
{
    signInDirectly();
    processor->resetStreaming();
    // The first phrase is long and so renders slowly; the second is quick
    // and starts inside the first one's span (its clip runs past 600000).
    auto slow = job (480000, 3.0);
    // 600000 is 120000 samples (2.5 s) after 480000, inside the slow phrase's three seconds.
    auto quick = job (600000, 0.3);
    dispatch ({ std::move (slow), std::move (quick) });

    ASSERT_TRUE (waitUntilIdle());
    const auto regions = regionsCopy();
    ASSERT_EQ (regions.size(), 2u);

    // The list follows the timeline, so the later phrase is heard over the
    // earlier one's tail, though the earlier one was published last.
    EXPECT_EQ (regions[0].startSample, 480000);
    EXPECT_EQ (regions[1].startSample, 600000);
    // Starts 960 samples into the quick region. Every 61st sample heard must equal that region's
    // own sample, not a sum with the slow one.
    host->play (600000 + 960);
    const auto heard = host->run (2400);
    for (int i = 0; i < 2400; i += 61)
        ASSERT_EQ (heard[(size_t) i], regions[1].audio.getSample (0, 960 + i)) << i;

    // The stream file holds both, each at its offset from the earliest.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (streamFile().loadFileAsData (bytes));
    juce::AudioBuffer<float> stream;
    double rate = 0;
    ASSERT_TRUE (DdspClient::wavToBuffer (bytes, stream, rate));
    {
        const juce::ScopedLock sl (processor->streamMutex);
        // The stream's origin is the earliest phrase, even though that phrase was published last.
        EXPECT_EQ (processor->streamBuffer.getOriginSample(), 480000);
    }
    ASSERT_GE (stream.getNumSamples(), 120000 + regions[1].audio.getNumSamples());
    // Before offset 120000 the stream holds the slow clip alone, within two 16-bit steps.
    for (int k = 0; k < 100000; k += 997)
        EXPECT_NEAR (stream.getSample (0, k), regions[0].audio.getSample (0, k), 2.0f / 32768.0f) << k;
    const auto tailOfFirst = [&] (int k) { return k < regions[0].audio.getNumSamples() ? regions[0].audio.getSample (0, k) : 0.0f; };
    for (int i = 0; i < regions[1].audio.getNumSamples(); i += 499)
        EXPECT_NEAR (stream.getSample (0, 120000 + i), tailOfFirst (120000 + i) + regions[1].audio.getSample (0, i), 3.0f / 32768.0f) << i;
}

TEST_F (PipelineTest, ResetAndArmingDoNotWaitForAWorkerWritingTheTakeFile)
{
    // A worker is inside its rewrite of a long take's file (paused there,
    // holding streamMutex): the user's Reset and arming return at once, and
    // the late phrase of the old take then leaves the new take's file alone.
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    // This thread plays the worker of the comment above: it takes streamMutex and keeps it until
    // release is set.
    std::thread writer ([&]
    {
        const juce::ScopedLock sl (processor->streamMutex);
        std::unique_lock<std::mutex> lk (m);
        holding = true;
        cv.notify_all();
        cv.wait (lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk (m);
        // Waits until the writer holds the lock, so Reset and arm below run while it is taken.
        cv.wait (lk, [&] { return holding; });
    }

    const auto oldTake = processor->getCurrentTake();
    processor->resetCapture();
    processor->arm();
    // Reached while streamMutex is still held, so neither call waited on it.
    EXPECT_EQ (processor->state.load(), Processor::Armed);

    {
        const std::lock_guard<std::mutex> lk (m);
        release = true;
    }
    cv.notify_all();
    writer.join();

    // The old take's late phrase finds the stream moved on.
    signInDirectly();
    // A job of the old take, queued by hand with its dispatch count raised first, as dispatch
    // does.
    auto late = job (0, 1.0);
    late.take = oldTake;
    late.phrase = 1;
    ++oldTake->jobsDispatched;
    {
        const juce::ScopedLock ql (processor->jobQueueMutex);
        processor->jobQueue.push_back (std::move (late));
    }
    processor->phraseEvent.signal();
    // The old take still counts its clip as rendered, yet no stream file is written for the new
    // take.
    ASSERT_TRUE (eventually ([&] { return oldTake->clipsRendered.load() == 1; }));
    EXPECT_FALSE (streamFile().existsAsFile());
}

TEST_F (PipelineTest, OverlappingPhrasesAreSummedInTheStream)
{
    signInDirectly();
    processor->resetStreaming();
    auto first = job (480000, 3.0);
    auto second = job (600000, 1.0);
    // The first phrase is not final and must finish before the second is queued. The second is
    // then summed onto a stream that already holds the first.
    dispatch ({ std::move (first) }, false);
    ASSERT_TRUE (eventually ([this] { return processor->getCurrentTake()->clipsRendered.load() == 1; }));
    dispatch ({ std::move (second) });
    ASSERT_TRUE (waitUntilIdle());

    const auto regions = regionsCopy();
    ASSERT_EQ (regions.size(), 2u);
    const juce::ScopedLock sl (processor->streamMutex);
    const auto& stream = processor->streamBuffer;
    EXPECT_EQ (stream.getOriginSample(), 480000);
    EXPECT_GE (stream.getNumSamples(), 120000 + regions[1].audio.getNumSamples());
    // In the overlap the stream holds the sum of both clips, as 16-bit samples.
    int compared = 0;
    for (int i = 0; i < 2000; i += 97)
    {
        // k is a position in the stream and i the same moment in the second clip. Positions past
        // the first clip's end are skipped.
        const int k = 120000 + i;
        if (k < regions[0].audio.getNumSamples())
        {
            // The stored 16-bit value is converted back to a float before comparing.
            EXPECT_NEAR (marlune::StreamTake::fromFileSample (stream.getSample (k)),
                         regions[0].audio.getSample (0, k) + regions[1].audio.getSample (0, i), 2.0f / 32768.0f);
            ++compared;
        }
    }
    // At least one position was compared, so the loop cannot pass by skipping them all.
    EXPECT_GT (compared, 0);
}

TEST_F (PipelineTest, UnwritableStreamFileStillPublishesTheRegionAndSaysSo)
{
    signInDirectly();
    processor->resetStreaming();
    // A non-empty folder in the file's place cannot be replaced by a file.
    ASSERT_TRUE (streamFile().getChildFile ("keep").create());
    dispatch ({ job (0, 0.3) });

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->getNumRegions(), 1);
    EXPECT_EQ (processor->getLastTakeFile(), juce::String()) << "no file to hand out, not an earlier one";
    const auto status = processor->getStatus();
    // The usual ready text comes first, and the write failure's reason follows after the last
    // dash.
    EXPECT_TRUE (status.startsWith ("Take ready (1 clips) - the take file could not be written - ")) << status;
    // Removes the folder and its child, so later tests find the path free.
    streamFile().deleteRecursively();
}

TEST_F (PipelineTest, OfflineCaptureAsksForAnotherFreeze)
{
    signInDirectly();
    processor->arm();
    // Offline only while the performance plays. Arming online and ending offline still asks for
    // another Freeze.
    host->setOffline (true);
    playPerformance (*host, { { 0.0, 0.2, 60 }, { 0.6, 0.8, 62 } }, 1.2);
    host->setOffline (false);

    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->getStatus(), "Take ready (2 clips) - run Freeze again to commit.");
}

TEST_F (PipelineTest, NothingCapturedInEitherMode)
{
    // Repeated: the phrase workers wake at the capture's end and must not
    // declare an empty take ready behind the timer's back.
    for (int pass = 0; pass < 25; ++pass)
    for (bool streaming : { true, false })
    {
        processor->streamWhileRecording = streaming;
        processor->arm();
        host->play (0);
        // Only a controller event and no note, so there is nothing to render.
        host->block (480, { { 10, bend (12000) } });
        host->stop();
        host->block (480);
        ASSERT_TRUE (eventually ([this] { return processor->state.load() == Processor::Idle; }));
        // A short wait after Idle gives a late phrase worker time to change the status, which the
        // next line would catch.
        juce::Thread::sleep (5);
        ASSERT_EQ (processor->getStatus(), "Nothing captured - arm and play a segment with notes.");
        // No render is posted in any of the 50 passes.
        EXPECT_TRUE (service.requestsTo ("/v1/renders").empty());
    }
}

TEST_F (PipelineTest, ResetDuringAStreamedRenderDropsQueuedJobs)
{
    signInDirectly();
    processor->resetStreaming();
    // The first three replies are held 300 ms, so three jobs stay in flight while three wait in
    // the queue.
    service.delayReplies ("/v1/renders", 300, 3);
    std::vector<Processor::RenderJob> many;
    for (int i = 0; i < 6; ++i)
        many.push_back (job (i * 48000, 0.2));
    dispatch (std::move (many), false);
    const auto resetTake = processor->getCurrentTake();
    ASSERT_TRUE (eventually ([&] { return resetTake->jobsInFlight.load() == 3; }, 3000));

    processor->resetCapture();
    // Reset starts a new take with nothing dispatched and empties the queue.
    EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), 0);
    EXPECT_NE (processor->getCurrentTake(), resetTake);
    {
        const juce::ScopedLock ql (processor->jobQueueMutex);
        EXPECT_TRUE (processor->jobQueue.empty());
    }
    ASSERT_TRUE (eventually ([&] { return resetTake->jobsInFlight.load() == 0; }));
    EXPECT_EQ (processor->getNumRegions(), 3); // the jobs already taken still finish
}

TEST_F (PipelineTest, DestroyedFromTheHostsThreadWhileTheTimerHandsATakeOnItWaitsForTheTimer)
{
    // LV2 hosts, and VST3 hosts before an editor opened, run the timer on the
    // framework's message thread while they destroy the instance from one of
    // their own. Here the timer is held inside its hand-off of an ended take
    // while another thread destroys the processor.
    signInDirectly();
    processor->streamWhileRecording = false;
    service.delayReplies ("/v1/renders", 60000); // the render the hand-off starts would hold its worker

    std::atomic<bool> handingOn { false }, destroyed { false }, destroyedUnderTheTimer { false };
    // Marks that the hand-off began, sleeps 300 ms, then records whether destruction had finished
    // in the meantime.
    processor->onCaptureEndHandling = [&]
    {
        handingOn = true;
        juce::Thread::sleep (300); // preempted inside the callback
        destroyedUnderTheTimer = destroyed.load();
    };

    processor->arm();
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);
    ASSERT_TRUE (processor->captureEnded.load());

    std::thread hostThread ([&]
    {
        // Waits for the hand-off to begin, then destroys the processor from this thread rather
        // than the message thread.
        while (! handingOn.load())
            juce::Thread::sleep (1);
        host.reset();
        processor.reset();
        destroyed = true;
    });
    // The message loop runs here, so the timer that calls the callback keeps ticking while the
    // other thread destroys the processor.
    const bool done = eventually ([&] { return destroyed.load(); }, 30000);
    hostThread.join();

    ASSERT_TRUE (done);
    EXPECT_FALSE (destroyedUnderTheTimer.load()) << "the processor was gone while its timer was still handing the take on";
    // The render the hand-off started was joined with the rest (its request,
    // if it got out, cancelled rather than waited out).
    EXPECT_LE (service.requestsTo ("/v1/renders").size(), 1u);
}

TEST_F (PipelineTest, ASecondWholeTakeStopsTheFirstWorkerBeforeStartingItsOwn)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    service.delayReplies ("/v1/renders", 60000); // the first render hangs on the service

    processor->arm();
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);
    // The first request has reached the service, where it is held for a minute.
    ASSERT_TRUE (eventually ([this] { return service.requestsTo ("/v1/renders").size() == 1; }));

    const auto secondArmedAt = juce::Time::getMillisecondCounterHiRes();
    processor->arm();
    // The second take starts at sample 96000, so its region can be told apart from the first's.
    playPerformance (*host, { { 0.0, 0.3, 64 } }, 0.5, 96000);
    ASSERT_TRUE (waitUntilIdle());

    // The first worker's request was cancelled rather than waited out, and it
    // published nothing once asked to stop.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - secondArmedAt, notTheServicesMinuteMs);
    EXPECT_EQ (processor->getNumRegions(), 1);
    EXPECT_EQ (processor->getStatus(), "Take ready (1 total) - press play to hear it in place.");
    EXPECT_EQ (processor->regions.copy().at (0).startSample, 96000);
    EXPECT_EQ (processor->takeStartSample, 96000);
}

TEST_F (PipelineTest, OfflineWholeTakeAlsoAsksForAnotherFreeze)
{
    signInDirectly();
    processor->streamWhileRecording = false;
    processor->arm();
    host->setOffline (true);
    playPerformance (*host, { { 0.0, 0.3, 60 } }, 0.5);
    host->setOffline (false);

    ASSERT_TRUE (waitUntilIdle());
    // The whole-take text says "total" where the streamed one counts clips.
    EXPECT_EQ (processor->getStatus(), "Take ready (1 total) - run Freeze again to commit.");
}
