// Everything processBlock does on the audio thread besides the block frame:
// capture and cut points, the monitoring synthesiser, and in-place playback.
// Nothing here allocates or waits: lists only grow into reserved capacity and
// the regions are read from the list published last, without a lock.

#include "InstrumentProcessor.h"
#include "PlaybackMaths.h"

#include <cmath>
#include <limits>

using namespace marlune::playback;

namespace
{
    /** The mix at gain 1, written out as the general formula so that the
        result is bit for bit the same. */
    void mixAtFullGain (float* __restrict out, const float* __restrict source, int n) noexcept
    {
        constexpr float g = 1.0f;
        for (int i = 0; i < n; ++i)
            out[i] = (1.0f - g) * out[i] + g * source[i];
    }

    /** A note-off, from its raw bytes: 0x80, or 0x90 with velocity 0. */
    bool isNoteOff (const juce::uint8* data, int numBytes) noexcept
    {
        if (numBytes < 3)
            return false;
        const int kind = data[0] & 0xf0;
        return kind == 0x80 || (kind == 0x90 && (data[2] & 0x7f) == 0);
    }
}

//==============================================================================
// Capture
//
// Every change to the capture lists is a CaptureEvent. The audio thread makes
// it at once when captureLock is free; when another thread holds the lock
// (the chunker's steps, the timer), the event is kept with the ones after it
// and written at the next block's try. Other threads see the events a block
// later, which changes nothing they do: the chunker acts on cut points and
// the capture's end is announced only once every event is in the lists.
void MarluneInstrumentProcessor::capture (const CaptureEvent& event) noexcept
{
    if (audioCapture.held.count == 0 && captureLock.tryEnter())
    {
        applyCaptureEvent (event);
        captureLock.exit();
        return;
    }
    holdCaptureEvent (event);
}

void MarluneInstrumentProcessor::holdCaptureEvent (const CaptureEvent& event) noexcept
{
    auto& held = audioCapture.held;
    if (held.count == HeldCaptureEvents::capacity)
    {
        // Only a holder stopped for seconds leaves this many; what no longer
        // fits is lost as when the lists are full, and the take says so.
        if (auto* lostAfter = lostAfterFor (event.kind))
            noteLostEvent (*lostAfter, event.seconds);
        return;
    }

    if (held.count == 0)
        captureEventsHeldOver.fetch_add (1, std::memory_order_relaxed);
    if (event.kind == CaptureEvent::Kind::noteOn)
        ++held.noteOnsOfPitch[(size_t) (event.pitch & 0x7f)];
    held.events[(size_t) held.count++] = event;
    audioWantsCaptureLock.store (true);
}

bool MarluneInstrumentProcessor::writeHeldCaptureEvents() noexcept
{
    auto& held = audioCapture.held;
    if (held.count == 0)
        return true;

    if (! captureLock.tryEnter())
    {
        ++held.blocksHeld;
        if (held.blocksHeld > longestCaptureHoldBlocks.load (std::memory_order_relaxed))
            longestCaptureHoldBlocks.store (held.blocksHeld, std::memory_order_relaxed);
        return false;
    }

    applyHeldCaptureEvents();
    captureLock.exit();
    return true;
}

void MarluneInstrumentProcessor::applyHeldCaptureEvents() noexcept
{
    auto& held = audioCapture.held;
    for (int i = 0; i < held.count; ++i)
        applyCaptureEvent (held.events[(size_t) i]);

    held.count = 0;
    held.blocksHeld = 0;
    held.noteOnsOfPitch.fill (0);
    audioWantsCaptureLock.store (false);
}

void MarluneInstrumentProcessor::endCaptureWhileNoBlockRuns()
{
    // Not the audio thread, and no block runs: waiting for the lock is fine.
    if (audioCapture.held.count > 0)
    {
        const juce::SpinLock::ScopedLockType sl (captureLock);
        applyHeldCaptureEvents();
    }

    if (state.load() == Capturing)
        handCaptureToTheTimer();
}

void MarluneInstrumentProcessor::handCaptureToTheTimer()
{
    // A Reset or an arming since this block began leaves nothing to hand off;
    // one between the swap and the flag is told apart by the take's number.
    auto capturing = (juce::int32) Capturing;
    if (state.compare_exchange_strong (capturing, Rendering))
    {
        if (betweenCaptureStopAndHandOff)
            betweenCaptureStopAndHandOff();
        endedCaptureTake.store (audioCapture.take);
        captureEnded.store (true);
    }
}

void MarluneInstrumentProcessor::applyCaptureEvent (const CaptureEvent& event) noexcept
{
    using Kind = CaptureEvent::Kind;
    switch (event.kind)
    {
        case Kind::start:   applyCaptureStart (event); break;
        case Kind::noteOn:  applyNoteOn (event); break;
        case Kind::noteOff: applyNoteOff (event); break;
        case Kind::jump:    applyJump (event.sample); break;
        case Kind::bend:    appendPoint (capturedBends, bendCapacity, event); break;
        case Kind::mod:     appendPoint (capturedMods, modCapacity, event); break;
    }
}

void MarluneInstrumentProcessor::appendPoint (std::vector<BendEv>& points, int capacity, const CaptureEvent& event) noexcept
{
    if (points.size() < (size_t) capacity)
        points.push_back ({ event.seconds, event.value });
    else
        noteLostEvent (*lostAfterFor (event.kind), event.seconds);
}

std::atomic<double>* MarluneInstrumentProcessor::lostAfterFor (CaptureEvent::Kind kind) noexcept
{
    using Kind = CaptureEvent::Kind;
    switch (kind)
    {
        case Kind::noteOn: return &notesLostAfter;
        case Kind::bend:   return &bendsLostAfter;
        case Kind::mod:    return &modsLostAfter;
        case Kind::start:
        case Kind::noteOff:
        case Kind::jump:   break;
    }
    return nullptr;   // changes that add nothing to a list
}

void MarluneInstrumentProcessor::applyCaptureStart (const CaptureEvent& event) noexcept
{
    // The chunker of the previous capture may still be finishing its last
    // phrase: it notices the reset and gives that phrase up.
    listsStartSample = event.sample;
    listsSampleRate = currentSampleRate;
    capturedNotes.clear();
    clearOpenNotes();
    capturedBends.clear();
    capturedBends.push_back ({ 0.0, event.value });
    capturedMods.clear();
    capturedMods.push_back ({ 0.0, event.secondValue });
    clearChunkerPlace();
    heldNoteCount = 0;
    phraseNoteCount = 0;
    silenceStartSample = -1;
    gapSeen = true;
    pendingJump = {};
}

void MarluneInstrumentProcessor::startCaptureIfArmed (bool isPlaying, juce::int64 blockStart,
                                                      bool offline, juce::int32& blockState)
{
    if (blockState != Armed || ! isPlaying || wasPlaying)
        return;

    captureStartSample = blockStart;
    captureEndSample = blockStart;
    audioCapture.stoppedSamples = 0;
    audioCapture.stopEventsEnd = noStopEvents;

    CaptureEvent start;
    start.kind = CaptureEvent::Kind::start;
    start.sample = blockStart;
    start.value = targetBend;
    start.secondValue = vibratoAmount.load();
    capture (start);

    notesLostAfter.store (-1.0);
    bendsLostAfter.store (-1.0);
    modsLostAfter.store (-1.0);
    capturedOffline.store (offline);

    // An arming or a Reset on the message thread since this block began wins.
    auto armed = (juce::int32) Armed;
    if (state.compare_exchange_strong (armed, Capturing))
    {
        blockState = Capturing;
        audioCapture.take = currentTakeNumber.load();
        audioCapture.streams = currentTakeStreams.load();
    }
}

void MarluneInstrumentProcessor::clearChunkerPlace() noexcept
{
    // A hand-back is finished first, so that no list is left half moved.
    // clear() keeps the lists' capacity: nothing is freed here.
    continueHandBack (std::numeric_limits<juce::int64>::max());
    ++chunkerResets;
    cutPoints.clear();
    cutMarks.clear();
    nextNoteIndex = 0;
    cutPointsConsumed = 0;
    chunkerPlace = {};
}

juce::int64 MarluneInstrumentProcessor::captureEventBase (bool isPlaying, juce::int64 blockStart,
                                                          juce::int32 blockState) const noexcept
{
    // A stopped host may report any position (the place it is being located
    // to, the start); the capture's timeline stands still where it left.
    return blockState == Capturing && ! isPlaying ? captureEndSample : blockStart;
}

void MarluneInstrumentProcessor::followCaptureJumps (bool positionKnown, juce::int64 blockStart)
{
    // Where the host left: after a short stop, past the events of its blocks.
    const auto leftAt = juce::jmax (captureEndSample, audioCapture.stopEventsEnd);
    audioCapture.stoppedSamples = 0;
    audioCapture.stopEventsEnd = noStopEvents;

    if (! positionKnown)
        return;

    const auto farAhead = (juce::int64) (marlune::farForwardJumpSeconds * currentSampleRate);
    if (blockStart < captureEndSample || blockStart - leftAt > farAhead)
    {
        CaptureEvent jump;
        jump.kind = CaptureEvent::Kind::jump;
        jump.sample = leftAt;
        capture (jump);
    }
}

void MarluneInstrumentProcessor::countCaptureStop (int numSamples)
{
    audioCapture.stopEventsEnd = juce::jmax (audioCapture.stopEventsEnd, captureEndSample + numSamples);
    audioCapture.stoppedSamples += numSamples;

    // Hosts report relocations and loop jumps as a short stop; only a longer
    // one ends the capture, and only once every event is in the lists.
    const auto shortStop = (juce::int64) (timings.shortStopMs.load (std::memory_order_relaxed) * currentSampleRate / 1000.0);
    if (audioCapture.stoppedSamples >= shortStop && writeHeldCaptureEvents())
        handCaptureToTheTimer();
}

void MarluneInstrumentProcessor::applyJump (juce::int64 from) noexcept
{
    // Notes held across the jump end where the host left: their note-offs
    // come at the new position, which would give them negative lengths (or,
    // far ahead, lengths the user never played).
    closeOpenNotesFrom (juce::jmax (0, nextNoteIndex), from);

    // Silence is not measured across the jump; the next note starts a phrase.
    heldNoteCount = 0;
    silenceStartSample = -1;
    gapSeen = false;

    const auto bendsNow = chunkerPlace.bendsBase + (juce::int64) capturedBends.size();
    const auto modsNow = chunkerPlace.modsBase + (juce::int64) capturedMods.size();
    if (! pendingJump.pending)
        pendingJump = { true, from, bendsNow, modsNow, bendsNow, modsNow };
    pendingJump.bendsFrom = bendsNow;
    pendingJump.modsFrom = modsNow;
}

void MarluneInstrumentProcessor::noteLostEvent (std::atomic<double>& lostAfter, double t) noexcept
{
    if (lostAfter.load (std::memory_order_relaxed) < 0.0)
        lostAfter.store (juce::jmax (0.0, t), std::memory_order_relaxed);
}

void MarluneInstrumentProcessor::handleMidiEvent (const juce::uint8* data, int numBytes, juce::int64 hostSample,
                                                  juce::int32 blockState)
{
    // Read from the raw bytes: a juce::MidiMessage of a long SysEx would
    // allocate. Only three-byte channel messages matter here.
    if (numBytes < 3 || data[0] >= 0xf0)
        return;

    const int kind = data[0] & 0xf0;
    const int first = data[1] & 0x7f, second = data[2] & 0x7f;
    const bool capturing = blockState == Capturing;
    const auto captureSeconds = [&] { return (double) (hostSample - captureStartSample) / currentSampleRate; };

    CaptureEvent event;
    event.pitch = first;

    if (kind == 0x90 && second > 0)
    {
        synthNoteOn (first, second);
        event.kind = CaptureEvent::Kind::noteOn;
        event.velocity = second;
    }
    else if (isNoteOff (data, numBytes))
    {
        synthNoteOff (first);
        // A note-off of a pitch with no note open (most of a host's "all
        // notes off" burst) changes nothing.
        if (! mayCloseACapturedNote (first))
            return;
        event.kind = CaptureEvent::Kind::noteOff;
    }
    else if (kind == 0xb0 && first == 1)
    {
        vibratoAmount.store ((float) second / 127.0f);
        event.kind = CaptureEvent::Kind::mod;
        event.value = vibratoAmount.load();
    }
    else if (kind == 0xe0)
    {
        targetBend = bendToSemitones (first | (second << 7), bendRange.load());
        event.kind = CaptureEvent::Kind::bend;
        event.value = targetBend;
    }
    else
    {
        return;
    }

    if (! capturing)
        return;

    event.sample = hostSample;
    event.seconds = captureSeconds();
    event.streaming = audioCapture.streams;
    capture (event);
}

bool MarluneInstrumentProcessor::isNoteOffThatChangesNothing (const juce::uint8* data, int numBytes, bool capturing) const noexcept
{
    // A note-off with no key held and, while capturing, no open note of its
    // pitch: most of a host's "all notes off" burst. Skipped here, such an
    // event costs no more than reading it.
    return heldCount == 0 && isNoteOff (data, numBytes) && ! (capturing && mayCloseACapturedNote (data[1]));
}

bool MarluneInstrumentProcessor::hasOpenNote (int pitch) const noexcept
{
    return openNotes.newest[(size_t) (pitch & 0x7f)] >= 0;
}

bool MarluneInstrumentProcessor::mayCloseACapturedNote (int pitch) const noexcept
{
    // The chains of open notes belong to the audio thread, so no lock is
    // needed; a note-on still held for the lists counts as open.
    return hasOpenNote (pitch) || audioCapture.held.noteOnsOfPitch[(size_t) (pitch & 0x7f)] > 0;
}

void MarluneInstrumentProcessor::renderSynthAndEvents (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
                                                       juce::int64 eventBase, juce::int32 blockState)
{
    const int numSamples = buffer.getNumSamples();
    const bool capturing = blockState == Capturing;
    int rendered = 0;

    for (const auto metadata : midi)
    {
        if (isNoteOffThatChangesNothing (metadata.data, metadata.numBytes, capturing))
            continue;

        const int offset = juce::jlimit (0, numSamples, metadata.samplePosition);
        if (offset > rendered)
        {
            renderSynth (buffer, rendered, offset - rendered);
            rendered = offset;
        }
        handleMidiEvent (metadata.data, metadata.numBytes, eventBase + offset, blockState);
    }

    renderSynth (buffer, rendered, numSamples - rendered);
}

void MarluneInstrumentProcessor::appendCutPoint (juce::int64 s, bool afterJump)
{
    if (cutPoints.size() >= (size_t) cutPointCapacity)
        return; // the phrase simply continues

    const auto notesNow = chunkerPlace.notesBase + (juce::int64) capturedNotes.size();
    const auto bendsNow = chunkerPlace.bendsBase + (juce::int64) capturedBends.size();
    const auto modsNow = chunkerPlace.modsBase + (juce::int64) capturedMods.size();

    cutPoints.push_back (s);
    if (afterJump)
        cutMarks.push_back ({ pendingJump.from, notesNow, pendingJump.bendsBefore, pendingJump.modsBefore,
                              pendingJump.bendsFrom, pendingJump.modsFrom, true });
    else
        cutMarks.push_back ({ s, notesNow, bendsNow, modsNow, bendsNow, modsNow, false });

    phraseNoteCount = 0;
}

void MarluneInstrumentProcessor::applyNoteOn (const CaptureEvent& event) noexcept
{
    const auto s = event.sample;
    const auto pitch = event.pitch;
    if (capturedNotes.size() >= (size_t) noteCapacity)
    {
        noteLostEvent (notesLostAfter, event.seconds);
        return;
    }

    if (event.streaming)
    {
        if (pendingJump.pending)
        {
            // The first note after the host jumped back starts a phrase of its own.
            appendCutPoint (s, true);
            pendingJump.pending = false;
        }
        else
        {
            if (heldNoteCount == 0 && silenceStartSample != -1
                && s - silenceStartSample >= phraseGapSamples (currentSampleRate))
                gapSeen = true;

            if (phraseNoteCount > 0 && gapSeen)
                appendCutPoint (s, false);
        }

        gapSeen = false;
        ++heldNoteCount;
        ++phraseNoteCount;
        silenceStartSample = -1;
    }

    capturedNotes.push_back ({ event.seconds, 0.0, pitch, event.velocity, s, true });

    const auto position = openNotes.dropped + (juce::int64) capturedNotes.size() - 1;
    auto& newest = openNotes.newest[(size_t) (pitch & 0x7f)];
    openNotes.earlier[(size_t) (position % noteCapacity)] = newest;
    newest = position;
}

void MarluneInstrumentProcessor::applyNoteOff (const CaptureEvent& event) noexcept
{
    const auto s = event.sample;
    auto* note = takeNewestOpenNote (event.pitch);
    if (note == nullptr)
        return;

    closeCapturedNote (*note, s);

    if (event.streaming)
    {
        if (heldNoteCount <= 1)
        {
            heldNoteCount = 0;
            silenceStartSample = s;
        }
        else
        {
            --heldNoteCount;
        }
    }
}

void MarluneInstrumentProcessor::clearOpenNotes() noexcept
{
    openNotes.newest.fill (-1);
    openNotes.dropped = 0;
}

MarluneInstrumentProcessor::NoteEv* MarluneInstrumentProcessor::openNoteAt (juce::int64 position) noexcept
{
    // Notes before the list's front, or in the front being handed back, are
    // the chunker's: a note-off no longer finds them.
    const auto& drop = chunkerPlace.notesDrop;
    auto index = position - openNotes.dropped;
    if (position < 0 || index < drop.count || index >= (juce::int64) capturedNotes.size())
        return nullptr;

    // The rest of the list moves down over that front step by step.
    if (index - drop.count < drop.moved)
        index -= drop.count;

    return &capturedNotes[(size_t) index];
}

MarluneInstrumentProcessor::NoteEv* MarluneInstrumentProcessor::takeNewestOpenNote (int pitch) noexcept
{
    auto& newest = openNotes.newest[(size_t) (pitch & 0x7f)];
    auto* note = openNoteAt (newest);

    // The older notes of the chain were handed back before this one.
    if (note == nullptr)
    {
        newest = -1;
        return nullptr;
    }

    jassert (note->open && note->pitch == pitch);
    newest = openNotes.earlier[(size_t) (newest % noteCapacity)];
    return note;
}

void MarluneInstrumentProcessor::closeOpenNotesFrom (juce::int64 firstIndex, juce::int64 endSample) noexcept
{
    // Each pitch's chain runs newest first, so the notes from firstIndex on
    // are at its head.
    for (int pitch = 0; pitch < (int) openNotes.newest.size(); ++pitch)
        while (openNotes.newest[(size_t) pitch] - openNotes.dropped >= firstIndex)
            if (auto* note = takeNewestOpenNote (pitch))
                closeCapturedNote (*note, endSample);
}

void MarluneInstrumentProcessor::closeCapturedNote (NoteEv& note, juce::int64 endSample) const noexcept
{
    // Never negative, whatever positions the host reported.
    note.duration = (double) juce::jmax ((juce::int64) 0, endSample - note.startSample) / currentSampleRate;
    note.open = false;
}

//==============================================================================
// Monitoring synthesiser
void MarluneInstrumentProcessor::refreshEnvelopeSettings()
{
    const float releaseSetting = monitorRelease.load();
    const float wanted[4] = { attack.load(), decay.load(), sustain.load(),
                              releaseSetting < 0.0f ? 0.0f : releaseSetting };

    bool changed = false;
    for (int i = 0; i < 4; ++i)
        changed = changed || ! (wanted[i] == envelopeSettingsSeen[i]); // a NaN never compares equal

    if (! changed)
        return;

    for (int i = 0; i < 4; ++i)
        envelopeSettingsSeen[i] = wanted[i];

    // A non-finite setting (only a restored state can carry one) would turn the
    // envelope, and so the host's output, into NaN: the envelope gets 0 instead.
    const auto finiteOrZero = [] (float v) { return std::isfinite (v) ? v : 0.0f; };
    monitorEnvelope.setParameters ({ finiteOrZero (wanted[0]), finiteOrZero (wanted[1]),
                                     finiteOrZero (wanted[2]), finiteOrZero (wanted[3]) });
}

void MarluneInstrumentProcessor::synthNoteOn (int note, int velocity)
{
    const float vel = (float) velocity / 127.0f;

    if (heldCount < maxHeldKeys)
    {
        heldNotes[heldCount] = note;
        heldVelocities[heldCount] = vel;
        ++heldCount;
    }

    noteFrequency = midiNoteToHz (note);
    targetVelocity = vel;
    monitorEnvelope.noteOn();
}

void MarluneInstrumentProcessor::synthNoteOff (int note)
{
    // With no key held the release is already under way: a host's "all notes
    // off" burst must not restart it from a lower level (which stretches it),
    // nor cost more than this test per event.
    if (heldCount == 0)
        return;

    int kept = 0;
    for (int i = 0; i < heldCount; ++i)
    {
        if (heldNotes[i] == note)
            continue;
        heldNotes[kept] = heldNotes[i];
        heldVelocities[kept] = heldVelocities[i];
        ++kept;
    }
    heldCount = kept;

    if (heldCount == 0)
    {
        monitorEnvelope.noteOff();
        return;
    }

    // The newest remaining key sounds again, without a new attack.
    noteFrequency = midiNoteToHz (heldNotes[heldCount - 1]);
    targetVelocity = heldVelocities[heldCount - 1];
}

void MarluneInstrumentProcessor::renderSynth (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    if (numSamples <= 0)
        return;

    const int numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();
    const double sampleRate = currentSampleRate;

    // A silent voice with no bend and no vibrato adds only zeros and its pitch
    // ratio is exactly 1, so only the phases and the velocity smoother need to
    // move on: the sines and the power of two are skipped, the state stays the
    // same as if they had run.
    if (! monitorEnvelope.isActive() && targetBend == 0.0f && smoothedBend == 0.0f
        && smoothedVibrato == 0.0f && vibratoAmount.load (std::memory_order_relaxed) == 0.0f
        && std::isfinite (vibratoMaxSemis.load (std::memory_order_relaxed)))
    {
        const double vibratoStep = vibratoSpeedHz.load (std::memory_order_relaxed) / sampleRate;
        const double toneStep = 1.0 * noteFrequency / sampleRate;
        for (int i = 0; i < numSamples; ++i)
        {
            vibratoPhase += vibratoStep;
            if (vibratoPhase >= 1.0)
                vibratoPhase -= 1.0;
            smoothedVelocity += (targetVelocity - smoothedVelocity) * (float) velocitySmoothing;
            oscPhase += toneStep;
            if (oscPhase >= 1.0)
                oscPhase -= 1.0;
        }
        buffer.setNotClear();
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        smoothedBend += (targetBend - smoothedBend) * (float) bendSmoothing;
        smoothedVibrato += (vibratoAmount.load (std::memory_order_relaxed) - smoothedVibrato) * (float) bendSmoothing;

        const double lfo = std::sin (juce::MathConstants<double>::twoPi * vibratoPhase);
        vibratoPhase += vibratoSpeedHz.load (std::memory_order_relaxed) / sampleRate;
        if (vibratoPhase >= 1.0)
            vibratoPhase -= 1.0;

        const double ratio = std::exp2 ((smoothedBend + lfo * vibratoMaxSemis.load (std::memory_order_relaxed) * smoothedVibrato) / 12.0);

        smoothedVelocity += (targetVelocity - smoothedVelocity) * (float) velocitySmoothing;

        const float env = monitorEnvelope.getNextSample();

        const double tone = std::sin (juce::MathConstants<double>::twoPi * oscPhase);
        oscPhase += ratio * noteFrequency / sampleRate;
        if (oscPhase >= 1.0)
            oscPhase -= 1.0;

        float out = smoothedVelocity * (float) tone * env * monitorGain;

        // Only a restored state can hold a non-finite setting; it must never
        // reach the host, nor stick in the voice once the setting is sane again.
        if (! std::isfinite (out))
        {
            out = 0.0f;
            resetNonFiniteVoiceState();
        }

        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch][startSample + i] += out;
    }

    buffer.setNotClear();
}

void MarluneInstrumentProcessor::resetNonFiniteVoiceState() noexcept
{
    const auto finiteOr0 = [] (auto& v) { if (! std::isfinite (v)) v = 0; };
    finiteOr0 (smoothedBend);
    finiteOr0 (smoothedVibrato);
    finiteOr0 (smoothedVelocity);
    finiteOr0 (targetBend);
    finiteOr0 (noteFrequency);
    if (! (vibratoPhase >= 0.0 && vibratoPhase < 1.0)) vibratoPhase = 0.0;
    if (! (oscPhase >= 0.0 && oscPhase < 1.0)) oscPhase = 0.0;
}

//==============================================================================
// In-place playback
bool MarluneInstrumentProcessor::takesAreHeard (bool isPlaying, juce::int32 blockState) const
{
    return isPlaying && playRegions.load() && blockState != Armed && blockState != Capturing;
}

bool MarluneInstrumentProcessor::isPlayableNow (const Region& region) const noexcept
{
    // A region at another rate waits for its conversion instead of playing
    // at the wrong speed and place.
    return region.audio.getNumChannels() > 0 && region.sampleRate == currentSampleRate;
}

void MarluneInstrumentProcessor::mixRegionSpan (juce::AudioBuffer<float>& buffer, const Region& region,
                                                juce::int64 blockStart, juce::int64 s, juce::int64 e, int fade)
{
    const juce::int64 len = region.audio.getNumSamples();
    const int edge = edgeLength (fade, len);
    const float* source = region.audio.getReadPointer (0);

    // The span in region positions, split where the gain changes rule, so
    // that the long stretch at gain 1 runs as a plain loop the compiler
    // vectorises. Every sample gets the same gain and the same arithmetic.
    const juce::int64 k0 = s - region.startSample;
    const juce::int64 k1 = e - region.startSample;
    const juce::int64 fadeInEnd = juce::jlimit (k0, k1, (juce::int64) edge);
    const juce::int64 fadeOutStart = juce::jlimit (fadeInEnd, k1, len - edge);
    const juce::int64 offset = region.startSample - blockStart; // output index of region sample 0

    // Within the edges the gain is k / edge (fade-in) and (len - k) / edge
    // (fade-out), with small integer counts, so that these loops vectorise
    // as well when many regions fade in one block.
    const auto edgeGain = (float) edge;
    const int fadeInStart = (int) juce::jmin (k0, fadeInEnd);
    const int fadeOutLeft = (int) (len - fadeOutStart); // len - k at the first fade-out sample

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* out = buffer.getWritePointer (ch) + offset;

        for (int k = fadeInStart; k < (int) fadeInEnd; ++k)
        {
            const float g = (float) k / edgeGain;
            out[k] = (1.0f - g) * out[k] + g * source[k];
        }

        mixAtFullGain (out + fadeInEnd, source + fadeInEnd, (int) (fadeOutStart - fadeInEnd));

        float* fadeOut = out + fadeOutStart;
        const float* fadeSource = source + fadeOutStart;
        for (int i = 0; i < (int) (k1 - fadeOutStart); ++i)
        {
            const float g = (float) (fadeOutLeft - i) / edgeGain;
            fadeOut[i] = (1.0f - g) * fadeOut[i] + g * fadeSource[i];
        }
    }
}

void MarluneInstrumentProcessor::playRegionsInPlace (const marlune::PublishedRegions::List& list,
                                                     juce::AudioBuffer<float>& buffer,
                                                     juce::int64 blockStart, int numSamples)
{
    const juce::int64 blockEnd = blockStart + numSamples;
    const int fade = edgeFadeSamples (currentSampleRate);
    const auto numRegions = list.size();

    // Where a later region plays at full gain it replaces everything before
    // it, so the earlier regions need not be mixed there. A backward pass
    // finds, per region, the part of the block not yet covered that way
    // (one covered stretch is tracked, which is exact for the usual layouts).
    const bool trackCoverage = numRegions <= (size_t) regionCapacity;
    juce::int64 coveredStart = blockEnd, coveredEnd = blockEnd;

    if (trackCoverage)
    {
        for (size_t i = numRegions; i-- > 0;)
        {
            const auto& region = *list[i];
            const juce::int64 len = region.audio.getNumSamples();
            auto& spans = visibleSpans[i];
            spans = {};

            juce::int64 s = juce::jmax (region.startSample, blockStart);
            juce::int64 e = juce::jmin (region.startSample + len, blockEnd);
            if (e - s <= 0 || ! isPlayableNow (region))
                continue;

            // Before the covered stretch, and after it.
            spans.beforeStart = s;
            spans.beforeEnd = juce::jmin (e, coveredStart);
            spans.afterStart = juce::jmax (s, coveredEnd);
            spans.afterEnd = e;

            const int edge = edgeLength (fade, len);
            const juce::int64 fullStart = juce::jmax (region.startSample + edge, blockStart);
            const juce::int64 fullEnd = juce::jmin (region.startSample + len - edge, blockEnd);

            if (fullEnd > fullStart)
            {
                if (fullStart <= coveredEnd && fullEnd >= coveredStart && coveredEnd > coveredStart)
                {
                    coveredStart = juce::jmin (coveredStart, fullStart);
                    coveredEnd = juce::jmax (coveredEnd, fullEnd);
                }
                else if (fullEnd - fullStart > coveredEnd - coveredStart)
                {
                    coveredStart = fullStart;
                    coveredEnd = fullEnd;
                }
            }
        }
    }

    bool wrote = false;

    for (size_t i = 0; i < numRegions; ++i)
    {
        const auto& region = *list[i];
        if (! isPlayableNow (region))
            continue;

        if (! trackCoverage)
        {
            const juce::int64 s = juce::jmax (region.startSample, blockStart);
            const juce::int64 e = juce::jmin (region.startSample + region.audio.getNumSamples(), blockEnd);
            if (e > s)
            {
                mixRegionSpan (buffer, region, blockStart, s, e, fade);
                wrote = true;
            }
            continue;
        }

        const auto& spans = visibleSpans[i];
        if (spans.beforeEnd > spans.beforeStart)
        {
            mixRegionSpan (buffer, region, blockStart, spans.beforeStart, spans.beforeEnd, fade);
            wrote = true;
        }
        if (spans.afterEnd > spans.afterStart)
        {
            mixRegionSpan (buffer, region, blockStart, spans.afterStart, spans.afterEnd, fade);
            wrote = true;
        }
    }

    if (wrote)
        buffer.setNotClear();
}

void MarluneInstrumentProcessor::snapshotTail (const marlune::PublishedRegions::List& list, juce::int64 blockEnd)
{
    auto* tail = tailBuffer.getWritePointer (0);

    // A later region overwrites an earlier one's snapshot, so only the last
    // region that holds blockEnd counts: search from the end and stop there.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
    {
        const auto& region = **it;
        const juce::int64 len = region.audio.getNumSamples();
        if (! isPlayableNow (region) || ! (region.startSample <= blockEnd && blockEnd < region.startSample + len))
            continue;

        const juce::int64 o = blockEnd - region.startSample;
        const int n = (int) juce::jmin ((juce::int64) tailLength, len - o);
        const float* source = region.audio.getReadPointer (0);

        for (int i = 0; i < n; ++i)
            tail[i] = source[o + i];
        for (int i = n; i < tailLength; ++i)
            tail[i] = 0.0f;

        tailValid = true;
        break;
    }
}

void MarluneInstrumentProcessor::startStopFadeIfNeeded()
{
    if (wasPlaying && tailValid)
    {
        tailFading = true;
        tailPosition = 0;
    }
}

void MarluneInstrumentProcessor::runStopFade (juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (! tailFading || tailBuffer.getNumSamples() < tailLength)
        return;

    const int n = juce::jmin (numSamples, tailLength - tailPosition);
    const auto* tail = tailBuffer.getReadPointer (0);
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < n; ++i)
    {
        const float x = stopFadeGain (tailPosition + i, tailLength) * tail[tailPosition + i];
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            channels[ch][i] += x;
    }

    if (n > 0)
        buffer.setNotClear();

    tailPosition += n;
    if (tailPosition >= tailLength)
        tailFading = false;
}
