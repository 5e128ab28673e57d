// The host's locale must not change what the plug-in writes for a machine or
// how it reads the service's replies. Qt and GTK hosts call setlocale(LC_ALL,
// "") at start; for a German user the C library then writes "0,5".

#include "PipelineFixture.h"
#include "ReplyParsing.h"
#include "RenderBody.h"
#include "ScopedProcessLocale.h"

#include <cstdio>
#include <random>

using namespace marlune;
using namespace marlune::test;
using Processor = MarluneInstrumentProcessor;

namespace
{
    /** What printf's "%.15f" wrote in the C locale, trimmed as the body writer trims. */
    juce::String classicFormat (double value)
    {
        // 400 bytes hold "%.15f" of the largest double, about 309 integer digits plus sign, point
        // and 15 decimals.
        char buffer[400];
        std::snprintf (buffer, sizeof (buffer), "%.15f", value);
        juce::String s (buffer);
        // Trims trailing zeros but keeps one digit after the point: "0.500000000000000" becomes
        // "0.5" and "250.000000000000000" becomes "250.0".
        while (s.endsWithChar ('0') && ! s.endsWith (".0"))
            s = s.dropLastCharacters (1);
        // Negative zero, and negatives too small for 15 decimals such as -1e-20, trim to "-0.0"
        // and are written as "0.0".
        return s == "-0.0" ? juce::String ("0.0") : s;
    }

    struct Performance
    {
        // Fractional times, a velocity of 1 and 127 and a nonzero offset, so every number field
        // has digits a comma locale would change.
        std::vector<Processor::NoteEv> notes { { 0.123456789, 0.5, 60, 127, 0, false }, { 1.75, 0.0625, 62, 1, 84000, false } };
        std::vector<Processor::NoteInfo> infos { { 0.123456789, 0.5, 60, 127 }, { 1.75, 0.0625, 62, 1 } };
        std::vector<Processor::BendEv> bends { { 0.0, -0.3f }, { 0.25, 1.5f } };
        std::vector<Processor::BendEv> mods { { 0.0, 0.3f }, { 0.9, 0.75f } };
    };

    juce::StringArray everyBody (const BodySettings& settings)
    {
        // Built once and shared by the three bodies.
        static const Performance p;
        return { writeRenderBody (BodyKind::wholeTake, { &p.notes, nullptr, p.bends, p.mods, 2.5 }, settings, "felt-piano"),
                 writeRenderBody (BodyKind::phrase, { &p.notes, nullptr, p.bends, p.mods, 1.25 }, settings, {}),
                 writeRenderBody (BodyKind::curves, { nullptr, &p.infos, p.bends, p.mods, 2.5 }, settings, {}) };
    }

    // Settings with fractions, such as attack 0.01 and vibrato 5.5 Hz, so a comma writer would
    // alter the body.
    BodySettings fractionalSettings()
    {
        Processor p;
        auto s = BodySettings::from (p);
        s.attack = 0.01f;
        s.velocityCurve = 0.37f;
        s.vibratoSpeedHz = 5.5f;
        s.sampleRate = 44100.0;
        return s;
    }
}

TEST (Locale, NumbersAreWrittenAsTheCLocaleWroteThem)
{
    // A fixed seed makes any failing value reproducible.
    std::mt19937_64 random (7);
    std::vector<double> values { 0.0, -0.0, 0.5, 1.0 / 3.0, 250.0, -80.0, 1.0e-20, 123456.789012345678, 1.0e300,
                                 -1.7976931348623157e308, (double) 0.007f, (double) 0.01f };
    for (int i = 0; i < 2000; ++i)
    {
        // Random bit patterns reinterpreted as doubles cover exponents across the whole range;
        // infinities and NaNs are skipped.
        const auto bits = random();
        double d;
        std::memcpy (&d, &bits, sizeof (d));
        if (std::isfinite (d))
            values.push_back (d);
        // Also short binary fractions m·2^-k with m below 10^6 and k below 40, for example 3·2^-2
        // = 0.75, which test rounding at the fifteenth decimal.
        values.push_back (std::ldexp ((double) (random() % 1000000), -(int) (random() % 40)));
    }

    for (const auto v : values)
        ASSERT_EQ (JsonWriter::formatDouble (v), classicFormat (v)) << v;
}

TEST (Locale, BodiesAndRepliesDoNotDependOnTheProcessLocale)
{
    const auto settings = fractionalSettings();
    // The reply mixes exponents ("1.5e2") and a non-boolean 0.5 in gate_mask.
    const auto curveReply = juce::String (R"({"frame_rate": 250.5, "f0_hz": [440.25, 1.5e2, -0.125], "raw_loudness_db": [-60.75],
                                             "model_loudness_db": [-3.5], "gate_mask": [true, 0.5, 0]})");

    const auto inC = everyBody (settings);
    const auto curvesInC = replies::parseCurveReply (curveReply);

    const ScopedProcessLocale german (decimalCommaLocale);
    ASSERT_TRUE (german.isActive()) << decimalCommaLocale << " is missing: scripts/bootstrap generates it";
    char probe[16];
    std::snprintf (probe, sizeof (probe), "%.1f", 0.5);
    // Proves the switched locale really writes a decimal comma before relying on it.
    ASSERT_STREQ (probe, "0,5") << "the locale does not write a decimal comma, so this test would prove nothing";

    const auto inGerman = everyBody (settings);
    ASSERT_EQ (inGerman.size(), inC.size());
    for (int i = 0; i < inC.size(); ++i)
    {
        // Bodies must match the C-locale ones byte for byte and still parse as JSON objects.
        EXPECT_EQ (inGerman[i], inC[i]);
        EXPECT_TRUE (juce::JSON::parse (inGerman[i]).isObject());
    }

    const auto curves = replies::parseCurveReply (curveReply);
    EXPECT_TRUE (curves.ok);
    EXPECT_EQ (curves.frameRate, 250.5);
    EXPECT_EQ (curves.f0Hz, curvesInC.f0Hz);
    EXPECT_EQ (curves.f0Hz, (std::vector<float> { 440.25f, 150.0f, -0.125f }));
    EXPECT_EQ (curves.rawLoudnessDb, (std::vector<float> { -60.75f }));
    // Any nonzero mask value counts as set: true and 0.5 give 1, and 0 gives 0.
    EXPECT_EQ (curves.gateMask, (std::vector<juce::uint8> { 1, 1, 0 }));
    EXPECT_TRUE (replies::parseWarmupReady (R"({"ready": true, "eta_s": 1.5})"));
}

namespace
{
    class LocalePipelineTest : public PipelineTest
    {
    protected:
        void SetUp() override
        {
            PipelineTest::SetUp();
            ASSERT_TRUE (german.isActive()) << decimalCommaLocale << " is missing: scripts/bootstrap generates it";
        }

        // Switched before the processor and the service are used, as a host
        // does at start; the service in this process meets it too.
        ScopedProcessLocale german { decimalCommaLocale };
    };
}

TEST_F (LocalePipelineTest, StreamedAndWholeTakesRenderUnderADecimalCommaLocale)
{
    signInDirectly();

    processor->arm();
    playPerformance (*host, { { 0.1, 0.3, 60 }, { 0.7, 0.9, 64 }, { 1.5, 1.75, 67 } }, 2.5);
    ASSERT_TRUE (waitUntilIdle());
    // Three notes while streaming give three clips.
    EXPECT_EQ (processor->getStatus(), "Take ready (3 clips) - press play to hear it in place.");

    // A second take without streaming is rendered whole, raising the total to four clips.
    processor->streamWhileRecording = false;
    processor->arm();
    playPerformance (*host, { { 0.1, 0.6, 69 } }, 1.0, 240000);
    ASSERT_TRUE (waitUntilIdle());
    EXPECT_EQ (processor->getStatus(), "Take ready (4 total) - press play to hear it in place.");
    EXPECT_TRUE (eventually ([this] { return processor->getCurves().ok; })) << processor->getCurves().error;

    const auto renders = service.requestsTo ("/v1/renders");
    ASSERT_EQ (renders.size(), 4u);
    for (const auto& r : renders)
    {
        const auto body = juce::JSON::parse (toJuce (r.body));
        ASSERT_TRUE (body.isObject()) << r.body;
        // A body written with a decimal comma would not parse as an object or would lose the
        // fraction; 0.007f is compared as a double within 1e-15, so its digits must survive the
        // round trip.
        EXPECT_NEAR ((double) body["adsr"]["attack"], (double) 0.007f, 1.0e-15) << r.body;
    }
}
