// The state saved with the host project: the service address, the 23 settings
// and the account tokens, as one value tree in the framework's binary stream.

#include "InstrumentProcessor.h"
#include "SavedStateFormat.h"

#include <cmath>

namespace
{
    // Root type of every tree that getStateInformation writes.
    const juce::Identifier stateType ("MarluneInstrument");

    using Processor = MarluneInstrumentProcessor;

    /** One saved setting: its key and the member it travels from and to. */
    struct SettingEntry
    {
        // Used both as the property name written and as the name looked up on load. A renamed key
        // makes values saved under the old name be skipped, which leaves those members at their
        // current values.
        const char* key;
        // Exactly one of number and toggle is set in each entry. A non-null number selects the
        // float path; otherwise toggle is used.
        std::atomic<float> Processor::* number = nullptr;
        std::atomic<bool> Processor::* toggle = nullptr;
    };

    /** The settings in the order they are written (after "backendUrl"). */
    const SettingEntry settingsInOrder[] = {
        { "attack",             &Processor::attack },
        { "decay",              &Processor::decay },
        { "sustain",            &Processor::sustain },
        { "release",            &Processor::release },
        { "loudnessGainDb",     &Processor::loudnessGainDb },
        { "velocityCurve",      &Processor::velocityCurve },
        { "normalizeLoudness",  nullptr, &Processor::normalizeLoudness },
        { "timbreDynamics",     &Processor::timbreDynamics },
        { "noiseDb",            &Processor::noiseDb },
        { "loudnessFloor",      &Processor::loudnessFloor },
        { "gateDb",             &Processor::gateDb },
        { "playRegions",        nullptr, &Processor::playRegions },
        { "bendRange",          &Processor::bendRange },
        { "muted",              nullptr, &Processor::muted },
        { "decayCurve",         &Processor::decayCurve },
        { "monitorRelease",     &Processor::monitorRelease },
        { "use48kModel",        nullptr, &Processor::use48kModel },
        { "vibratoSpeedHz",     &Processor::vibratoSpeedHz },
        { "vibratoAmount",      &Processor::vibratoAmount },
        { "vibratoMaxSemis",    &Processor::vibratoMaxSemis },
        { "reverbTailMs",       &Processor::reverbTailMs },
        { "chunkAtSilence",     nullptr, &Processor::chunkAtSilence },
        { "streamWhileRecording", nullptr, &Processor::streamWhileRecording },
    };
}

// Written in a fixed order: backendUrl, then the table's settings, then the two tokens.
void MarluneInstrumentProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree tree (stateType);

    tree.setProperty ("backendUrl", getBackendUrl(), nullptr);

    for (const auto& s : settingsInOrder)
    {
        // Floats are stored widened to double and toggles as bools, which is what
        // setStateInformation reads back.
        if (s.number != nullptr)
            tree.setProperty (s.key, (double) (this->*s.number).load(), nullptr);
        else
            tree.setProperty (s.key, (this->*s.toggle).load(), nullptr);
    }

    {
        // Both tokens are read under one lock, so they are saved as a pair that belongs together.
        const juce::ScopedLock al (accountLock);
        tree.setProperty ("accessToken", accessToken, nullptr);
        tree.setProperty ("refreshToken", refreshToken, nullptr);
    }

    // Any earlier content is discarded, and the stream writes from the start of the block.
    destData.reset();
    juce::MemoryOutputStream out (destData, false);
    tree.writeToStream (out);
}

// Every check runs before any member is touched, so a refused blob leaves the current state
// unchanged.
void MarluneInstrumentProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    // The scan runs before readFromData, so the reader only ever sees bytes whose counts have been
    // checked against their length.
    if (! marlune::state::isWellFormedTree (data, (size_t) sizeInBytes))
        return;

    const auto tree = juce::ValueTree::readFromData (data, (size_t) sizeInBytes);
    if (! tree.isValid())
        return;

    // A blob without backendUrl keeps the current URL; surrounding whitespace is trimmed.
    setBackendUrl (tree.getProperty ("backendUrl", getBackendUrl()).toString().trim());

    for (const auto& s : settingsInOrder)
    {
        // A key absent from the blob leaves its member untouched, so a blob with fewer settings
        // keeps the current values for the rest.
        if (! tree.hasProperty (s.key))
            continue;

        const auto& value = tree.getProperty (s.key);
        if (s.number != nullptr)
        {
            // NaN or infinity would reach the knobs, and the framework's
            // slider then never stops re-sending its value: keep the current one.
            const auto number = (double) value;
            // The check is made on the float, not the double: a saved 1e300 is finite as a double
            // but becomes infinity as a float, and it is refused as well.
            if (std::isfinite ((float) number))
                (this->*s.number).store ((float) number);
        }
        else
        {
            (this->*s.toggle).store ((bool) value);
        }
    }

    // Missing tokens arrive as empty strings, so a blob without them replaces the current tokens
    // with empty ones.
    setTokens (tree.getProperty ("accessToken", juce::String()).toString(),
               tree.getProperty ("refreshToken", juce::String()).toString());

    // The library is refreshed only when the restored tokens leave the processor signed in.
    if (isSignedIn())
        refreshLibrary();
}

//==============================================================================
namespace marlune::state
{
namespace
{
    /** Walks the framework's binary tree layout with every count checked
        against the bytes that remain. */
    class TreeScanner
    {
    public:
        // The scanner reads the bytes without owning them and starts at the first byte.
        TreeScanner (const juce::uint8* d, size_t n) : data (d), size (n) {}

        // Reads one tree in the order it is laid out: a type name, a property count, each property
        // as a name and a value, then a child count and each child tree.
        bool tree (int depth)
        {
            if (depth > maxDepth || ! nonEmptyString())
                return false;

            int numProps = 0;
            // Each property takes at least one byte, so a count above the bytes left cannot fit.
            // For example, a count of 1,000,000 with 20 bytes left is refused before any loop
            // starts.
            if (! compressedInt (numProps) || numProps < 0 || (size_t) numProps > remaining())
                return false;

            for (int i = 0; i < numProps; ++i)
                if (! nonEmptyString() || ! value (depth))
                    return false;

            int numChildren = 0;
            if (! compressedInt (numChildren) || numChildren < 0 || (size_t) numChildren > remaining())
                return false;

            for (int i = 0; i < numChildren; ++i)
                if (! tree (depth + 1))
                    return false;

            return true;
        }

    private:
        // Bounds the recursion through child trees and through nested arrays, so deep nesting
        // cannot exhaust the stack.
        static constexpr int maxDepth = 32;
        // Type bytes that open each stored value.
        static constexpr juce::uint8 intMarker = 1, trueMarker = 2, falseMarker = 3, doubleMarker = 4,
                                     stringMarker = 5, int64Marker = 6, arrayMarker = 7;

        /** The framework reads past the end of a text whose last character
            is cut short (a lone lead byte of a longer UTF-8 sequence), so no
            name or text that is not valid UTF-8 is let through. */
        bool isText (size_t from, size_t to) const noexcept
        {
            return juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data + from), (int) (to - from));
        }

        size_t remaining() const noexcept { return size - pos; }

        // Takes a zero-terminated name that holds at least one character: "a" followed by its zero
        // gives pos - start = 2 and passes, while a lone zero gives 1 and fails.
        bool nonEmptyString()
        {
            const auto start = pos;
            while (pos < size && data[pos] != 0)
                ++pos;
            if (pos >= size)
                return false; // unterminated
            ++pos;
            return pos - start > 1 && isText (start, pos - 1);
        }

        // The first byte's low seven bits give the byte count and its top bit the sign, followed
        // by the value in little-endian order. For example, 0x82 0x10 0x01 reads as 2 bytes, v =
        // 0x0110 = 272, negated to -272.
        bool compressedInt (int& result)
        {
            if (pos >= size)
                return false;
            const auto sizeByte = data[pos++];
            const int numBytes = sizeByte & 0x7f;
            if (numBytes > 4 || (size_t) numBytes > remaining())
                return false;
            juce::uint32 v = 0;
            for (int i = 0; i < numBytes; ++i)
                v |= (juce::uint32) data[pos++] << (8 * i);
            // Values above INT_MAX are refused, so both the cast and the negation stay in range.
            if (v > (juce::uint32) std::numeric_limits<int>::max())
                return false;
            result = (sizeByte & 0x80) ? -(int) v : (int) v;
            return true;
        }

        bool value (int depth)
        {
            int numBytes = 0;
            if (! compressedInt (numBytes) || numBytes < 0 || (size_t) numBytes > remaining())
                return false;
            // A zero-length value has no type byte and is accepted as is.
            if (numBytes == 0)
                return true;

            // The length includes the type byte, which is why an int needs 5 bytes (1 + 4), a
            // double or int64 needs 9, and a bool needs 1.
            const auto end = pos + (size_t) numBytes;
            const auto marker = data[pos++];

            // The reader takes fixed-size values by their type, not by the
            // stored length, so the two must agree or it would lose its place.
            switch (marker)
            {
                case intMarker:              if (numBytes != 5) return false; break;
                case int64Marker:
                case doubleMarker:           if (numBytes != 9) return false; break;
                case trueMarker:
                case falseMarker:            if (numBytes != 1) return false; break;
                case stringMarker:           if (! isText (pos, end)) return false; break;
                case arrayMarker:
                {
                    // Arrays nest values inside a value and are held to the same depth limit as
                    // trees.
                    if (depth > maxDepth)
                        return false;
                    int count = 0;
                    if (! compressedInt (count) || count < 0 || (size_t) count > end - pos)
                        return false;
                    for (int i = 0; i < count; ++i)
                        if (pos >= end || ! value (depth + 1) || pos > end)
                            return false;
                    // The elements must fill the array's stated length exactly.
                    return pos == end;
                }
                default: break; // strings, blobs and unknown types are read or skipped by length
            }

            // Every other type is skipped by its stated length.
            pos = end;
            return true;
        }

        const juce::uint8* data;
        size_t size;
        size_t pos = 0;
    };
}

bool isWellFormedTree (const void* data, size_t numBytes)
{
    // Empty input is refused, and the scan of the root tree starts at depth 0.
    if (data == nullptr || numBytes == 0)
        return false;
    TreeScanner scanner (static_cast<const juce::uint8*> (data), numBytes);
    return scanner.tree (0);
}
}
