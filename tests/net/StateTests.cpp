// The state saved with the host project: its layout, the tolerant reader, the
// library fetch after a restore, and bytes that must change nothing.

#include "AccountTestSupport.h"
#include "SavedStateFormat.h"

using namespace marlune::test;

namespace
{
    using Processor = MarluneInstrumentProcessor;

    /** Saved keys after "backendUrl", with the member each one travels from. */
    struct Setting
    {
        // Property name under which the setting is saved in the tree, and the name the tests use
        // to look it up again.
        const char* key;
        // Exactly one of number and toggle is non-null in each entry of the table below; number
        // points at a float setting, which is saved as a double.
        std::atomic<float> Processor::* number;
        // Set only for on/off settings, which are saved as bools; valueOf and changeEverySetting
        // use it whenever number is null.
        std::atomic<bool> Processor::* toggle;
    };

    // The order is the saved order: the layout test expects backendUrl, then these 23 keys as
    // listed, then accessToken and refreshToken, 26 properties in all. A new setting has to be
    // added here at the position where the processor writes it.
    const Setting settings[] = {
        { "attack", &Processor::attack, nullptr },
        { "decay", &Processor::decay, nullptr },
        { "sustain", &Processor::sustain, nullptr },
        { "release", &Processor::release, nullptr },
        { "loudnessGainDb", &Processor::loudnessGainDb, nullptr },
        { "velocityCurve", &Processor::velocityCurve, nullptr },
        { "normalizeLoudness", nullptr, &Processor::normalizeLoudness },
        { "timbreDynamics", &Processor::timbreDynamics, nullptr },
        { "noiseDb", &Processor::noiseDb, nullptr },
        { "loudnessFloor", &Processor::loudnessFloor, nullptr },
        { "gateDb", &Processor::gateDb, nullptr },
        { "playRegions", nullptr, &Processor::playRegions },
        { "bendRange", &Processor::bendRange, nullptr },
        { "muted", nullptr, &Processor::muted },
        { "decayCurve", &Processor::decayCurve, nullptr },
        { "monitorRelease", &Processor::monitorRelease, nullptr },
        { "use48kModel", nullptr, &Processor::use48kModel },
        { "vibratoSpeedHz", &Processor::vibratoSpeedHz, nullptr },
        { "vibratoAmount", &Processor::vibratoAmount, nullptr },
        { "vibratoMaxSemis", &Processor::vibratoMaxSemis, nullptr },
        { "reverbTailMs", &Processor::reverbTailMs, nullptr },
        { "chunkAtSilence", nullptr, &Processor::chunkAtSilence },
        { "streamWhileRecording", nullptr, &Processor::streamWhileRecording },
    };

    // Produces a var of the same kind the saved tree holds (a double widened from the float, or a
    // bool), so a restored processor can be compared with its source setting by setting.
    juce::var valueOf (const Processor& p, const Setting& s)
    {
        if (s.number != nullptr)
            return (double) (p.*s.number).load();
        return (p.*s.toggle).load();
    }

    /** Moves every setting away from its default, each to a value of its own. */
    void changeEverySetting (Processor& p, float offset)
    {
        // i goes up before each use, so entry k (counting from 1) moves by offset + 0.013 * k.
        // With offset 1.5, attack gains 1.513 and sustain gains 1.539, so no two settings can be
        // swapped without notice. Toggles are flipped instead.
        int i = 0;
        for (const auto& s : settings)
        {
            ++i;
            if (s.number != nullptr)
                (p.*s.number).store ((p.*s.number).load() + offset + 0.013f * (float) i);
            else
                (p.*s.toggle).store (! (p.*s.toggle).load());
        }
    }

    void setTokens (Processor& p, const juce::String& access, const juce::String& refresh)
    {
        // The tokens are written under accountLock, the lock the tests also take when writing
        // accountEmail.
        const juce::ScopedLock al (p.accountLock);
        p.accessToken = access;
        p.refreshToken = refresh;
    }

    juce::MemoryBlock saved (Processor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    juce::ValueTree savedTree (Processor& p)
    {
        const auto block = saved (p);
        // readFromData gives back an invalid tree when the bytes cannot be read, which the layout
        // test checks with isValid.
        return juce::ValueTree::readFromData (block.getData(), block.getSize());
    }

    juce::MemoryBlock bytesOf (const juce::ValueTree& tree)
    {
        juce::MemoryBlock block;
        // With false the stream replaces the block's content instead of appending to it.
        juce::MemoryOutputStream out (block, false);
        tree.writeToStream (out);
        // flush trims the external block to the bytes written; without it the block may be longer
        // than the tree.
        out.flush();
        return block;
    }

    void restore (Processor& p, const juce::MemoryBlock& block)
    {
        // Goes through the same entry point a host uses, with the size narrowed to int as that
        // call expects.
        p.setStateInformation (block.getData(), (int) block.getSize());
    }

    // Serialises the tree first, so a hand-built tree is read through the same byte path as a real
    // saved state.
    void restore (Processor& p, const juce::ValueTree& tree) { restore (p, bytesOf (tree)); }

    class StateRoundTrip : public ServiceTest {};
}

//==============================================================================
TEST_F (StateRoundTrip, WritesTheDocumentedPropertiesInOrderWithTheirTypes)
{
    // Port 9 on loopback, so that no request sent to this address can reach a server.
    processor->setBackendUrl ("http://127.0.0.1:9/base/");
    setTokens (*processor, "access-1", "refresh-1");

    const auto tree = savedTree (*processor);
    ASSERT_TRUE (tree.isValid());
    EXPECT_EQ (tree.getType().toString(), "MarluneInstrument");
    // The saved state is a single node with properties only.
    EXPECT_EQ (tree.getNumChildren(), 0);

    juce::StringArray expected { "backendUrl" };
    for (const auto& s : settings)
        expected.add (s.key);
    expected.add ("accessToken");
    expected.add ("refreshToken");

    // 26 is backendUrl, the 23 settings and the two tokens.
    ASSERT_EQ (tree.getNumProperties(), 26);
    for (int i = 0; i < tree.getNumProperties(); ++i)
        EXPECT_EQ (tree.getPropertyName (i).toString(), expected[i]) << "property " << i + 1;

    EXPECT_TRUE (tree["backendUrl"].isString());
    EXPECT_EQ (tree["backendUrl"].toString(), "http://127.0.0.1:9/base/");
    EXPECT_TRUE (tree["accessToken"].isString());
    EXPECT_EQ (tree["accessToken"].toString(), "access-1");
    EXPECT_EQ (tree["refreshToken"].toString(), "refresh-1");

    for (const auto& s : settings)
    {
        const auto& v = tree[s.key];
        if (s.number != nullptr)
        {
            // Numbers are saved as doubles, even though the processor keeps floats.
            EXPECT_TRUE (v.isDouble()) << s.key;
            // Widened from the float, so 0.007 is the double nearest the float 0.007.
            EXPECT_EQ ((double) v, (double) (processor.get()->*s.number).load()) << s.key;
        }
        else
        {
            EXPECT_TRUE (v.isBool()) << s.key;
            EXPECT_EQ ((bool) v, (processor.get()->*s.toggle).load()) << s.key;
        }
    }
    // A fresh processor saves attack as the float 0.007 widened, not the double 0.007.
    EXPECT_EQ ((double) tree["attack"], (double) 0.007f);

    // Earlier content of the block is discarded.
    juce::MemoryBlock block (100000, true);
    // The block comes in holding 100000 zero bytes; equality with the plain tree bytes shows these
    // were replaced and not added to.
    processor->getStateInformation (block);
    EXPECT_EQ (block, bytesOf (tree));
}

TEST_F (StateRoundTrip, DefaultsComeBackIntoAChangedProcessor)
{
    // Tokens issued by the test service, so the restored processor holds a pair the service
    // accepts.
    const auto pair = service.issueTokens();
    setTokens (*processor, toJuce (pair.accessToken), toJuce (pair.refreshToken));
    const auto original = saved (*processor);

    MarluneInstrumentProcessor other;
    // Every setting in the second processor is pushed away from the first one's values, so each
    // value restored from the first is visible.
    changeEverySetting (other, 1.5f);
    other.setBackendUrl ("http://elsewhere.invalid");
    setTokens (other, "x", "y");

    restore (other, original);

    for (const auto& s : settings)
        EXPECT_EQ (valueOf (other, s), valueOf (*processor, s)) << s.key;
    // The state carries the fixture processor's address, which is the service's base address, over
    // the one set just above.
    EXPECT_EQ (other.getBackendUrl(), toJuce (service.baseUrl()));
    // Restoring tokens alone is enough to be signed in.
    EXPECT_EQ (other.isSignedIn(), true);
    EXPECT_EQ (saved (other), original); // byte for byte
    // Restored tokens start background work in other; the test waits for it to end before other is
    // destroyed.
    ASSERT_TRUE (tasksFinish (other));
}

TEST_F (StateRoundTrip, ChangedSettingsSurviveExactly)
{
    changeEverySetting (*processor, -0.37f);
    // changeEverySetting flipped use48kModel and moved these three; they are now given fixed
    // values that are also checked after the restore.
    processor->use48kModel = false;
    processor->vibratoAmount = 0.75f;
    processor->bendRange = 12.0f;
    const auto state = saved (*processor);

    MarluneInstrumentProcessor other;
    restore (other, state);

    for (const auto& s : settings)
        EXPECT_EQ (valueOf (other, s), valueOf (*processor, s)) << s.key;
    // Checked on its own as well, so a wrong default cannot pass by matching on both sides.
    EXPECT_FALSE (other.use48kModel.load());
    EXPECT_EQ (saved (other), state);
}

TEST_F (StateRoundTrip, NothingButSettingsAddressAndTokensIsSaved)
{
    signInDirectly();
    {
        // The library selection and list are changed under libraryLock.
        const juce::ScopedLock ll (processor->libraryLock);
        processor->selectedPmi = "felt-piano";
        processor->library = { { "felt-piano", "Felt Piano", "" } };
    }
    {
        const juce::ScopedLock al (processor->accountLock);
        processor->accountEmail = "someone@example.com";
    }
    // Library, account email and status are all set, and none of them may appear in the saved
    // state.
    processor->setStatus ("a status line");

    const auto tree = savedTree (*processor);
    // Still 26: nothing beyond the settings, the address and the tokens was added.
    EXPECT_EQ (tree.getNumProperties(), 26);
    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto text = tree.getProperty (tree.getPropertyName (i)).toString();
        EXPECT_FALSE (text.contains ("felt-piano") || text.contains ("someone@") || text.contains ("status line"))
            << tree.getPropertyName (i).toString();
    }
}

//==============================================================================
namespace
{
    struct ReadCase
    {
        const char* name;
        const char* treeType;
        std::vector<std::pair<const char*, juce::var>> properties;
        const char* key;            // read back through a fresh save
        // Compared both as text and with var equality against the value read back from the fresh
        // save.
        juce::var expected;
    };

    // Lets the test framework print a case by its name instead of its bytes.
    void PrintTo (const ReadCase& c, std::ostream* os) { *os << c.name; }

    // Each case restores a tree holding only its properties and reads one key back. Strings are
    // trimmed and parsed as numbers, 1 and 0 and "0" become bools, 0.1 is narrowed to a float (so
    // it comes back as the float 0.1 widened), out-of-range values such as attack -3 are kept as
    // they are, and a tree of another type is still applied. The two Missing cases expect the
    // values the test sets before restoring.
    const ReadCase readCases[] = {
        { "BackendUrlTrimmed", "MarluneInstrument", { { "backendUrl", " \t http://127.0.0.1:9/x/ \r\n" } },
          "backendUrl", "http://127.0.0.1:9/x/" },
        { "VibratoAmount", "MarluneInstrument", { { "vibratoAmount", 0.75 } }, "vibratoAmount", (double) 0.75f },
        { "BendRangeNotClamped", "MarluneInstrument", { { "bendRange", 12.0 } }, "bendRange", 12.0 },
        { "NegativeAttackNotClamped", "MarluneInstrument", { { "attack", -3.0 } }, "attack", -3.0 },
        { "DoubleNarrowedToFloat", "MarluneInstrument", { { "decay", 0.1 } }, "decay", (double) 0.1f },
        { "Use48kModelOff", "MarluneInstrument", { { "use48kModel", false } }, "use48kModel", false },
        { "TreeOfAnotherType", "SomethingElse", { { "vibratoAmount", 0.5 } }, "vibratoAmount", 0.5 },
        { "StringForNumber", "MarluneInstrument", { { "bendRange", "12" } }, "bendRange", 12.0 },
        { "DecimalStringForNumber", "MarluneInstrument", { { "attack", "0.25" } }, "attack", 0.25 },
        { "IntegerForNumber", "MarluneInstrument", { { "reverbTailMs", 400 } }, "reverbTailMs", 400.0 },
        { "NumberOneForSwitch", "MarluneInstrument", { { "muted", 1 } }, "muted", true },
        { "NumberZeroForSwitch", "MarluneInstrument", { { "normalizeLoudness", 0 } }, "normalizeLoudness", false },
        { "StringZeroForSwitch", "MarluneInstrument", { { "chunkAtSilence", "0" } }, "chunkAtSilence", false },
        { "MissingKeepsTheCurrentValue", "MarluneInstrument", { { "decay", 1.0 } }, "attack", (double) 0.3f },
        { "MissingUrlKeepsTheCurrentOne", "MarluneInstrument", { { "decay", 1.0 } }, "backendUrl", "http://127.0.0.1:9/current" },
    };

    // Each case gets its own fixture processor through the ProcessorTest fixture.
    class StateReading : public ProcessorTest, public ::testing::WithParamInterface<ReadCase> {};
}

TEST_P (StateReading, AppliesWhatTheTreeHolds)
{
    const auto& c = GetParam();
    processor->attack = 0.3f; // not the default, so a missing key shows whether it is kept
    processor->setBackendUrl ("http://127.0.0.1:9/current");
    // Stale tokens are held before the restore; none of the trees carries tokens, so afterwards
    // the processor must be signed out.
    setTokens (*processor, "stale", "stale");

    // The tree type comes from the case, so TreeOfAnotherType is read under a name other than
    // MarluneInstrument.
    juce::ValueTree tree { juce::Identifier (c.treeType) };
    for (const auto& [key, value] : c.properties)
        tree.setProperty (key, value, nullptr);
    restore (*processor, tree);

    // Values are read back through a fresh save rather than the members, so the address, numbers
    // and switches are all checked the same way.
    const auto after = savedTree (*processor);
    const auto& actual = after[c.key];
    EXPECT_EQ (actual.toString(), c.expected.toString()) << c.key;
    EXPECT_TRUE (actual == c.expected) << c.key << " = " << actual.toString();
    EXPECT_FALSE (processor->isSignedIn()); // no tokens in the tree
}

INSTANTIATE_TEST_SUITE_P (State, StateReading, ::testing::ValuesIn (readCases),
                          [] (const auto& paramInfo) { return std::string (paramInfo.param.name); });

TEST (StateNumbers, NonFiniteNumbersLeaveEverySettingAsItWas)
{
    // NaN or infinity would reach the editor's knobs (velocity curve, bend
    // range, vibrato amount and speed among these), and the framework's
    // slider then keeps re-sending its value to itself for ever.
    const double nonFinite[] = { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1.0e300 /* no float can hold it */ };
    // A plain processor with no fixture, since only the settings are looked at.
    Processor p;
    for (const auto& s : settings)
    {
        if (s.number == nullptr)
            continue;
        // Each number setting is tried with each non-finite value in turn; toggles are skipped.
        for (const auto value : nonFinite)
        {
            (p.*s.number).store (0.625f);
            // The setting is reset to 0.625 before each try, so the check below shows that the bad
            // value left it untouched.
            juce::ValueTree tree ("MarluneInstrument");
            tree.setProperty (s.key, value, nullptr);
            // Every tree also holds a finite noiseDb of -12; when noiseDb is itself the key under
            // test, it carries the bad value instead.
            tree.setProperty ("noiseDb", juce::String (s.key) == "noiseDb" ? value : -12.0, nullptr);
            restore (p, tree);
            EXPECT_EQ ((p.*s.number).load(), 0.625f) << s.key << " = " << value;
            // noiseDb is skipped here, since for that key the bad value went into noiseDb itself
            // and the -12 was never written.
            if (juce::String (s.key) != "noiseDb")
            {
                EXPECT_EQ (p.noiseDb.load(), -12.0f) << "the rest of the state is still applied";
            }
        }
    }
}

//==============================================================================
namespace
{
    class StateTokens : public ServiceTest {};
}

TEST_F (StateTokens, AStateWithoutTokensSignsOutAndFetchesNothing)
{
    // The processor is signed in before the restore, so an emptied token pair shows in the checks
    // below.
    signInDirectly();
    juce::ValueTree tree ("MarluneInstrument");
    tree.setProperty ("vibratoAmount", 0.25, nullptr);

    restore (*processor, tree);

    EXPECT_FALSE (processor->isSignedIn());
    EXPECT_TRUE (refreshToken().isEmpty());
    // Without tokens no background task may be started.
    EXPECT_EQ (processor->tasks.numRunning(), 0);
    pumpMessages (100);
    // After pumping messages the service has still seen no request at all.
    EXPECT_TRUE (service.requestLog().empty());
}

TEST_F (StateTokens, ARestoredTokenStartsTheLibraryFetchAtTheRestoredAddress)
{
    const auto pair = service.issueTokens();
    // A closed loopback address, so a fetch sent to it rather than to the restored one would fail.
    processor->setBackendUrl (closedLoopbackBase()); // replaced by the state

    juce::ValueTree tree ("MarluneInstrument");
    // The address is padded with spaces and must be trimmed before the fetch uses it.
    tree.setProperty ("backendUrl", "  " + toJuce (service.baseUrl()) + "  ", nullptr);
    tree.setProperty ("accessToken", toJuce (pair.accessToken), nullptr);
    tree.setProperty ("refreshToken", toJuce (pair.refreshToken), nullptr);
    restore (*processor, tree);

    EXPECT_EQ (accessToken().toStdString(), pair.accessToken);
    EXPECT_EQ (refreshToken().toStdString(), pair.refreshToken);
    // The fetch runs in the background; the test waits until the library holds three entries, then
    // for the tasks to end.
    ASSERT_TRUE (eventually ([this] { return processor->getLibrary().size() == 3; }));
    ASSERT_TRUE (tasksFinish (*processor));

    const auto pmis = service.requestsTo ("/v1/pmis");
    // One library request only, sent with the restored access token as a bearer token.
    ASSERT_EQ (pmis.size(), 1u);
    EXPECT_EQ (pmis[0].header ("Authorization"), "Bearer " + pair.accessToken);
    // The account email also comes from the service after the restore.
    EXPECT_EQ (processor->getAccountEmail(), "listener@marlune.local");
}

//==============================================================================
namespace
{
    /** A processor far from its defaults, signed in, at an address where nothing
        listens, so that any change shows in its saved bytes. */
    class StateHostileBytes : public ProcessorTest
    {
    protected:
        // The baseline is taken far from the defaults and signed in, so a refused state that still
        // reset or cleared anything would change the saved bytes.
        void SetUp() override
        {
            changeEverySetting (*processor, 2.25f);
            processor->setBackendUrl (closedLoopbackBase());
            setTokens (*processor, "held-access", "held-refresh");
            baseline = saved (*processor);
        }

        /** The bytes are refused and the processor keeps every value. */
        void expectRefused (const void* data, size_t size, const std::string& what)
        {
            // The well-formedness check must reject the bytes before the processor is handed them.
            EXPECT_FALSE (marlune::state::isWellFormedTree (data, size)) << what;
            processor->setStateInformation (data, (int) size);
            // The processor must then leave every value as it was, checked byte for byte against
            // the baseline.
            EXPECT_EQ (saved (*processor), baseline) << what;
        }

        void expectRefused (const juce::MemoryBlock& block, const std::string& what)
        {
            expectRefused (block.getData(), block.getSize(), what);
        }

        juce::MemoryBlock baseline;
    };

    /** Hand-written bytes in the framework's tree layout. */
    struct Bytes
    {
        // Names and texts are written with their terminating zero byte; unterminated leaves it
        // off.
        Bytes& text (const char* s)        { out.write (s, strlen (s) + 1); return *this; }
        Bytes& unterminated (const char* s) { out.write (s, strlen (s)); return *this; }
        // Counts and lengths use the framework's compressed int form, a byte giving the size of
        // the number followed by its bytes.
        Bytes& count (int n)               { out.writeCompressedInt (n); return *this; }
        Bytes& byte (int b)                { out.writeByte ((char) b); return *this; }
        Bytes& raw (const void* d, size_t n) { out.write (d, n); return *this; }
        // The stream is flushed before its block is copied out.
        juce::MemoryBlock block()          { out.flush(); return out.getMemoryBlock(); }
        juce::MemoryOutputStream out;
    };

    // The largest int, used as a count or length no buffer could hold.
    constexpr int huge = std::numeric_limits<int>::max();
    // Type tags, in the framework's stream format, that go in front of each stored value's bytes.
    constexpr int intMarker = 1, trueMarker = 2, stringMarker = 5, arrayMarker = 7, binaryMarker = 8;
}

TEST_F (StateHostileBytes, EmptyDataChangesNothing)
{
    // A null pointer, a zero size and a negative size are each passed to the processor.
    processor->setStateInformation (nullptr, 0);
    processor->setStateInformation (baseline.getData(), 0);
    processor->setStateInformation (baseline.getData(), -1);
    EXPECT_EQ (saved (*processor), baseline);
    // A null pointer with a non-zero size must also be refused by the check.
    EXPECT_FALSE (marlune::state::isWellFormedTree (nullptr, 10));
}

TEST_F (StateHostileBytes, EveryTruncationChangesNothing)
{
    // The full baseline is accepted, so every refusal below is caused by the cut alone.
    ASSERT_TRUE (marlune::state::isWellFormedTree (baseline.getData(), baseline.getSize()));
    // Every proper prefix, from one byte up to one byte short of the whole.
    for (size_t n = 1; n < baseline.getSize(); ++n)
        expectRefused (baseline.getData(), n, "first " + std::to_string (n) + " bytes");
}

TEST_F (StateHostileBytes, RandomBytesNeverCrashAndAreAppliedOnlyWhenReadable)
{
    // Signed out, so that re-applying the baseline after an accepted blob sends
    // nothing; and no task may start at all, since a changed byte can turn the
    // saved address into any host name.
    processor->tasks.requestStopAll();
    // Tokens are cleared and the baseline taken again, so applying it after an accepted blob
    // starts no fetch.
    setTokens (*processor, {}, {});
    baseline = saved (*processor);

    // A fixed seed, so every run tries the same 3000 blobs.
    juce::Random random (20240611);
    const auto header = Bytes().text ("MarluneInstrument").block();

    for (int i = 0; i < 3000; ++i)
    {
        juce::MemoryBlock blob;
        // One blob in three starts with a valid type name, one is random bytes only, and one is
        // the baseline with one to three bytes changed.
        if (i % 3 == 0)
            blob = header; // get past the type name, into the counts
        const auto length = (size_t) random.nextInt ({ 1, 400 });
        for (size_t j = 0; j < length; ++j)
        {
            const auto b = (juce::uint8) random.nextInt (256);
            blob.append (&b, 1);
        }

        if (i % 3 == 2)
        {
            // A saved state with a few bytes changed.
            blob = baseline;
            // nextInt with the range 1 to 4 gives 1, 2 or 3, and the loop runs that many times.
            for (int flips = random.nextInt ({ 1, 4 }); --flips >= 0;)
                static_cast<juce::uint8*> (blob.getData())[random.nextInt ((int) blob.getSize())] = (juce::uint8) random.nextInt (256);
        }

        if (! marlune::state::isWellFormedTree (blob.getData(), blob.getSize()))
        {
            // A refused blob must leave the baseline intact.
            expectRefused (blob, "blob " + std::to_string (i));
            continue;
        }

        // Accepted bytes must be ones the framework's reader really takes.
        EXPECT_TRUE (juce::ValueTree::readFromData (blob.getData(), blob.getSize()).isValid()) << "blob " << i;
        // An accepted blob is applied, then the baseline is restored and must save back to the
        // same bytes, so the next blob starts from the same state.
        processor->setStateInformation (blob.getData(), (int) blob.getSize());
        restore (*processor, baseline);
        ASSERT_EQ (saved (*processor), baseline);
    }
}

TEST_F (StateHostileBytes, HostileCountsAndNestingAreRefused)
{
    struct Hostile { const char* name; juce::MemoryBlock bytes; };

    Bytes deep;
    // 100000 nodes each holding one child, ended by a leaf with no children.
    for (int i = 0; i < 100000; ++i)
        deep.text ("T").count (0).count (1);
    deep.text ("T").count (0).count (0);

    // Arrays inside arrays, each length exact, far deeper than any real state.
    juce::MemoryBlock nested = Bytes().count (1).byte (trueMarker).block();
    for (int level = 0; level < 2000; ++level)
    {
        Bytes b;
        // Each level's length is the array tag, the two-byte element count and the array inside
        // it, so nested.getSize() + 3 is exact at every level.
        b.count ((int) nested.getSize() + 3).byte (arrayMarker).count (1).raw (nested.getData(), nested.getSize());
        nested = b.block();
    }
    // The nested arrays are saved as the value of attack in a tree with no children.
    const auto deepArray = Bytes().text ("MarluneInstrument").count (1).text ("attack")
                                  .raw (nested.getData(), nested.getSize()).count (0).block();

    // Each entry breaks one rule of the layout: counts too large or negative, nesting too deep,
    // value lengths too large or too small for their tag, a count given in five bytes, names that
    // are empty, unterminated or not valid UTF-8, and a tree that stops before its child count.
    const Hostile hostile[] = {
        { "HugePropertyCount",  Bytes().text ("MarluneInstrument").count (huge).block() },
        { "NegativePropertyCount", Bytes().text ("MarluneInstrument").count (-5).count (0).block() },
        { "HugeChildCount",     Bytes().text ("MarluneInstrument").count (0).count (huge).block() },
        { "NegativeChildCount", Bytes().text ("MarluneInstrument").count (0).count (-1).block() },
        { "DeepNesting",        deep.block() },
        { "HugeArray",          Bytes().text ("MarluneInstrument").count (1).text ("attack")
                                       .count (6).byte (arrayMarker).count (huge).byte (0).byte (0).byte (0).byte (0)
                                       .count (0).block() },
        { "DeepArrays",         deepArray },
        { "HugeBlob",           Bytes().text ("MarluneInstrument").count (1).text ("attack")
                                       .count (huge).byte (binaryMarker).raw ("abcd", 4).count (0).block() },
        { "HugeString",         Bytes().text ("MarluneInstrument").count (1).text ("backendUrl")
                                       .count (huge).byte (stringMarker).text ("http://x").count (0).block() },
        { "IntWithShortLength", Bytes().text ("MarluneInstrument").count (1).text ("attack")
                                       .count (2).byte (intMarker).byte (1).count (0).block() },
        { "FiveByteCount",      Bytes().text ("MarluneInstrument").byte (5).raw ("\x01\x00\x00\x00\x00", 5).count (0).block() },
        { "UnterminatedType",   Bytes().unterminated ("MarluneInstrument").block() },
        { "EmptyType",          Bytes().text ("").count (0).count (0).block() },
        { "EmptyPropertyName",  Bytes().text ("MarluneInstrument").count (1).text ("").count (1).byte (2).count (0).block() },
        { "MissingChildCount",  Bytes().text ("MarluneInstrument").count (0).block() },
        // The framework reads past a text whose last character is cut short.
        { "TextEndingInALeadByte", Bytes().text ("MarluneInstrument").count (1).text ("muted")
                                          .count (3).byte (stringMarker).raw ("\xfc", 2).count (0).block() },
        { "UrlOfInvalidUtf8",   Bytes().text ("MarluneInstrument").count (1).text ("backendUrl")
                                       .count (6).byte (stringMarker).raw ("ht\x9f\x9fp", 5).count (0).block() },
        { "NameOfInvalidUtf8",  Bytes().text ("MarluneInstrument").count (1).text ("att\xe2" "ck")
                                       .count (1).byte (trueMarker).count (0).block() },
    };

    for (const auto& h : hostile)
        expectRefused (h.bytes, h.name);
}

TEST_F (StateHostileBytes, AReadableTreeWithChildrenIsStillApplied)
{
    juce::ValueTree tree ("MarluneInstrument");
    tree.setProperty ("vibratoAmount", 0.5, nullptr);
    juce::ValueTree child ("Child");
    // Children and a grandchild are added; the state never holds children, but a tree that has
    // them can still be read.
    child.appendChild (juce::ValueTree ("Grandchild"), nullptr);
    tree.appendChild (child, nullptr);
    const auto bytes = bytesOf (tree);

    // The check accepts the tree despite its children, and the property is applied.
    EXPECT_TRUE (marlune::state::isWellFormedTree (bytes.getData(), bytes.getSize()));
    restore (*processor, bytes);
    EXPECT_EQ (processor->vibratoAmount.load(), 0.5f);
    // The tree holds no tokens, so the processor is not signed in afterwards.
    EXPECT_FALSE (processor->isSignedIn());
}
