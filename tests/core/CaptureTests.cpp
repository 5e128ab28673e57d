// MIDI capture on the audio thread: when a capture starts and ends, how notes,
// bends and the modulation wheel are recorded against host samples, the
// phrase cut points, and what happens at the lists' capacities.

#include "CoreTestSupport.h"

#include <algorithm>
#include <random>
#include <string>

using namespace marlune::test;

namespace
{
    // Fixture for the capture tests; processor and host come from ProcessorTest, and the processor
    // runs at 48 kHz unless a test prepares another rate, as the divisions by 48000.0 below
    // assume.
    class CaptureTest : public ProcessorTest
    {
    protected:
        /** Arms with the transport stopped, then starts it at the given sample. */
        void armAndPlayFrom (juce::int64 from)
        {
            // Arming happens while stopped and one 64-sample stopped block passes before the
            // transport starts, because arming while the transport already plays records nothing
            // until it restarts; the capture then begins with the next block, at sample from.
            processor->arm();
            host->stop();
            host->block (64);
            host->play (from);
        }

        // The processor's own rate, for cases that prepare a rate other than 48 kHz.
        double rate() const { return processor->currentSampleRate; }
    };

    //==============================================================================
    struct StartCase
    {
        // The transport's start position, the first playing block's size and the note's offset
        // within that block.
        juce::int64 playFrom;
        int blockSize;
        int noteOffset;
    };

    class CaptureStart : public CaptureTest, public ::testing::WithParamInterface<StartCase> {};

    TEST_P (CaptureStart, BeginsAtTheFirstPlayingBlockAndTimesFromItsStart)
    {
        const auto c = GetParam();
        // The capture's first modulation point takes the vibrato amount in force, checked below as
        // 0.25.
        processor->vibratoAmount.store (0.25f);
        processor->arm();
        // A bend while stopped: the transport start resets it before the first point.
        host->block (64, { { 0, bend (16383) } });
        // A stopped block keeps the processor Armed and records nothing, not even the bend.
        EXPECT_EQ (processor->state.load(), Proc::Armed);
        EXPECT_TRUE (processor->capturedNotes.empty());

        host->play (c.playFrom);
        host->block (c.blockSize, { { c.noteOffset, noteOn (62, 90) } });

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        EXPECT_EQ (processor->captureStartSample, c.playFrom);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        const auto& n = processor->capturedNotes[0];
        // start is seconds from the capture's first sample, startSample the host's absolute
        // sample; for { 123457, 1000, 999 } these are 999 / 48000 and 124456.
        EXPECT_DOUBLE_EQ (n.start, c.noteOffset / 48000.0);
        EXPECT_EQ (n.startSample, c.playFrom + c.noteOffset);
        EXPECT_EQ (n.pitch, 62);
        EXPECT_EQ (n.velocity, 90);
        // The note stays open with duration 0 until a note-off or something else closes it.
        EXPECT_TRUE (n.open);
        EXPECT_EQ (n.duration, 0.0);

        // Each list starts with one point at time 0: the bend at 0 semitones despite the earlier
        // bend to 16383, the modulation at the vibrato set above.
        ASSERT_EQ (processor->capturedBends.size(), 1u);
        EXPECT_EQ (processor->capturedBends[0].time, 0.0);
        EXPECT_EQ (processor->capturedBends[0].value, 0.0f);
        ASSERT_EQ (processor->capturedMods.size(), 1u);
        EXPECT_EQ (processor->capturedMods[0].time, 0.0);
        EXPECT_EQ (processor->capturedMods[0].value, 0.25f);
        // captureEndSample is the sample after the last captured block, playFrom + blockSize.
        EXPECT_EQ (processor->captureEndSample, c.playFrom + c.blockSize);
    }

    // Offset 511 puts the note on the block's last sample, and 1 << 33 takes the position past 32
    // bits.
    INSTANTIATE_TEST_SUITE_P (Core, CaptureStart, ::testing::Values (
        StartCase { 0, 512, 0 }, StartCase { 0, 512, 511 }, StartCase { 96000, 64, 17 },
        StartCase { 123457, 1000, 999 }, StartCase { (juce::int64) 1 << 33, 256, 128 }));

    // A second capture starts empty: its notes are gone and each of its bend and modulation lists
    // holds only the new start point.
    TEST_F (CaptureTest, EmptiesThePreviousCaptureWhenTheNextBegins)
    {
        armAndPlayFrom (0);
        host->block (512, { { 0, noteOn (60) }, { 10, bend (0) }, { 20, modWheel (10) } });
        host->stop();
        host->block (512);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);

        armAndPlayFrom (48000);
        host->block (512);
        EXPECT_TRUE (processor->capturedNotes.empty());
        EXPECT_EQ (processor->capturedBends.size(), 1u);
        EXPECT_EQ (processor->capturedMods.size(), 1u);
        EXPECT_EQ (processor->captureStartSample, 48000);
    }

    TEST_F (CaptureTest, ArmingWhilePlayingRecordsNothingUntilTheTransportRestarts)
    {
        host->play (0);
        host->block (512);
        processor->arm();
        for (int i = 0; i < 4; ++i)
            host->block (512, { { 100, noteOn (60) }, { 200, noteOff (60) }, { 300, bend (0) } });

        // Armed while the transport already plays, the processor waits for a transport start and
        // ignores these four blocks entirely.
        EXPECT_EQ (processor->state.load(), Proc::Armed);
        EXPECT_TRUE (processor->capturedNotes.empty());
        EXPECT_TRUE (processor->capturedBends.empty());

        // A stop while merely armed ends nothing, so nothing is handed over.
        host->stop();
        host->block (512);
        EXPECT_EQ (processor->state.load(), Proc::Armed);
        EXPECT_FALSE (processor->captureEnded.load());

        host->play (5000);
        host->block (512, { { 3, noteOn (64) } });
        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        // Timed from the restart: 5000 plus offset 3.
        EXPECT_EQ (processor->capturedNotes[0].startSample, 5003);
    }

    TEST_F (CaptureTest, BlocksWithoutAPositionCarryOnFromTheLastOneReported)
    {
        // LV2 hosts send the transport's position only when it changes; the
        // framework's wrapper reports nothing for the blocks in between.
        processor->arm();
        host->play (4800);
        host->block (512, { { 0, noteOn (60) } });
        // From here the play head reports no position; the processor advances its own position by
        // each block's size.
        host->playHead.available = false;
        for (int i = 0; i < 4; ++i)
            host->block (512);
        host->block (512, { { 100, noteOff (60) } });

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        // Six 512-sample blocks from 4800: 4800 + 3072 = 7872.
        EXPECT_EQ (processor->captureEndSample, 4800 + 6 * 512);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        // From the note-on at 4800 to offset 100 of the sixth block: 5 * 512 + 100 = 2660 samples.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[0].duration, (5 * 512 + 100) / 48000.0);

        // The host reports the stop.
        host->playHead.available = true;
        host->stop();
        host->block (512);
        // Availability returns with the stop, and that block ends the capture.
        EXPECT_EQ (processor->state.load(), Proc::Rendering);
    }

    TEST_F (CaptureTest, NoCaptureStartsWithoutAPlayHeadOrPosition)
    {
        processor->arm();
        // With no position reported a transport start begins no capture, and with no play head at
        // all neither does a block.
        host->playHead.available = false;
        host->play (0);
        host->block (512, { { 0, noteOn (60) } });
        EXPECT_EQ (processor->state.load(), Proc::Armed);

        processor->setPlayHead (nullptr);
        host->block (512, { { 0, noteOn (61) } });
        EXPECT_EQ (processor->state.load(), Proc::Armed);
        EXPECT_TRUE (processor->capturedNotes.empty());
        processor->setPlayHead (&host->playHead);
    }

    //==============================================================================
    TEST_F (CaptureTest, OverlappingSamePitchNotesCloseNewestFirst)
    {
        armAndPlayFrom (1000);
        // Both notes are pitch 60; the note-off at 250 closes the newer one, the one at 400 the
        // older.
        host->block (512, { { 0, noteOn (60, 80) }, { 100, noteOn (60, 100) },
                            { 250, noteOff (60) }, { 400, noteOff (60) } });

        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        const auto& first = processor->capturedNotes[0];
        const auto& second = processor->capturedNotes[1];
        EXPECT_FALSE (first.open);
        EXPECT_FALSE (second.open);
        EXPECT_DOUBLE_EQ (second.duration, 150 / 48000.0); // closed by the first note-off
        EXPECT_DOUBLE_EQ (first.duration, 400 / 48000.0);
        EXPECT_EQ (first.velocity, 80);
        EXPECT_EQ (second.velocity, 100);
    }

    TEST_F (CaptureTest, NoteOffsCloseOnlyTheirPitchAcrossBlocks)
    {
        armAndPlayFrom (0);
        host->block (512, { { 10, noteOn (60) }, { 20, noteOn (64) } });
        // A note-on with velocity 0 counts as the note-off for 64, closing the note started at 20
        // in the previous block: 512 + 6 - 20 = 498 samples.
        host->block (512, { { 5, noteOn (67) }, { 6, juce::MidiMessage::noteOn (1, 64, (juce::uint8) 0) } });
        host->block (512, { { 0, noteOff (99) } }); // matches nothing

        ASSERT_EQ (processor->capturedNotes.size(), 3u);
        // Pitches 60 and 67 receive no note-off and stay open.
        EXPECT_TRUE (processor->capturedNotes[0].open);
        EXPECT_FALSE (processor->capturedNotes[1].open);
        EXPECT_DOUBLE_EQ (processor->capturedNotes[1].duration, (512 + 6 - 20) / 48000.0);
        EXPECT_TRUE (processor->capturedNotes[2].open);
    }

    TEST_F (CaptureTest, TransportStopEndsTheCaptureAndLeavesHeldNotesOpen)
    {
        armAndPlayFrom (2048);
        host->block (512, { { 0, noteOn (60) }, { 10, noteOn (72) }, { 300, noteOff (60) } });
        host->block (256);
        EXPECT_FALSE (processor->captureEnded.load());

        // The stop block is not part of the capture: the end is 2048 + 512 + 256 = 2816.
        host->stop();
        host->block (512);

        EXPECT_EQ (processor->state.load(), Proc::Rendering);
        EXPECT_TRUE (processor->captureEnded.load());
        EXPECT_EQ (processor->captureEndSample, 2048 + 512 + 256);
        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        EXPECT_FALSE (processor->capturedNotes[0].open);
        // A note held at the stop stays open with duration 0; the end of the capture does not
        // close it.
        EXPECT_TRUE (processor->capturedNotes[1].open);
        EXPECT_EQ (processor->capturedNotes[1].duration, 0.0);

        // Later stopped blocks record nothing and hand nothing over again.
        processor->captureEnded.store (false);
        // In Rendering a stopped block records neither the note-off for 72 nor the note-on for 40.
        host->block (512, { { 0, noteOff (72) }, { 1, noteOn (40) } });
        EXPECT_FALSE (processor->captureEnded.load());
        EXPECT_EQ (processor->state.load(), Proc::Rendering);
        EXPECT_EQ (processor->capturedNotes.size(), 2u);
        EXPECT_TRUE (processor->capturedNotes[1].open);
    }

    TEST_F (CaptureTest, ResetDuringACaptureStopsRecordingWithoutHandOff)
    {
        armAndPlayFrom (0);
        host->block (512, { { 0, noteOn (60) } });
        // After the reset the 62 is not recorded, and the later stop neither ends nor hands
        // anything on; the note from before the reset stays in the list.
        processor->resetCapture();
        host->block (512, { { 0, noteOn (62) } });
        host->stop();
        host->block (512);

        EXPECT_EQ (processor->state.load(), Proc::Idle);
        EXPECT_FALSE (processor->captureEnded.load());
        EXPECT_EQ (processor->capturedNotes.size(), 1u);
        EXPECT_EQ (processor->getStatus(), "Idle - arm, then play a segment to capture.");
    }

    TEST_F (CaptureTest, AResetAndArmingInTheInstantACaptureEndsDoNotHandItToTheNewTake)
    {
        armAndPlayFrom (0);
        host->block (512, { { 0, noteOn (60) }, { 200, noteOff (60) } });

        // The user resets and arms again just as the stop swaps the capture
        // to Rendering, before it is handed to the timer.
        processor->betweenCaptureStopAndHandOff = [this]
        {
            processor->resetCapture();
            processor->arm();
        };
        host->stop();
        host->block (512);
        processor->betweenCaptureStopAndHandOff = nullptr;
        // The timer would hand an ended capture to the take; here the new take has dispatched
        // nothing and the processor stays Armed.
        processor->timerCallback();

        EXPECT_EQ (processor->state.load(), Proc::Armed);
        EXPECT_EQ (processor->getStatus(), "Armed - play through the segment to capture.");
        EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), 0);
        EXPECT_FALSE (processor->captureEnded.load());
    }

    // How a capture is ended from outside: releaseResources, prepareToPlay at a new rate without a
    // release, or a bypassed block.
    enum class Ending { release, newRate, bypass };

    struct ReleaseCase
    {
        const char* name;
        bool streaming;
        bool stoppedFirst;          // the transport stopped just before (shorter than a stop that ends a capture)
        Ending ending = Ending::release;
    };

    class ReleasedDuringACapture : public CaptureTest, public ::testing::WithParamInterface<ReleaseCase> {};

    TEST_P (ReleasedDuringACapture, EndsItAsAStopWouldAndHandsItOn)
    {
        // The host deactivates, bypasses, changes the rate or closes the
        // session right after the user stopped: no later block ends it.
        const auto& c = GetParam();
        // A 100 ms patience, so the single 512-sample stopped block below, about 11 ms, leaves the
        // capture running.
        processor->timings.shortStopMs = 100;
        processor->streamWhileRecording = c.streaming;
        armAndPlayFrom (0);
        host->block (512, { { 0, noteOn (60) }, { 300, noteOff (60) } });
        host->block (512);
        if (c.stoppedFirst)
        {
            host->stop();
            host->block (512);
            ASSERT_EQ (processor->state.load(), Proc::Capturing);
        }

        switch (c.ending)
        {
            case Ending::release: processor->releaseResources(); break;
            case Ending::newRate: processor->prepareToPlay (44100.0, 512); break; // some hosts do not release first
            case Ending::bypass:
            {
                juce::AudioBuffer<float> buffer (2, 512);
                juce::MidiBuffer midi;
                midi.addEvent (noteOn (64), 0); // not heard, not captured
                processor->processBlockBypassed (buffer, midi);
                break;
            }
        }
        EXPECT_EQ (processor->state.load(), Proc::Rendering);
        EXPECT_TRUE (processor->captureEnded.load());
        // Two playing blocks from 0 end at 1024; the stopped block does not extend it.
        EXPECT_EQ (processor->captureEndSample, 1024);

        // Handed on: as a phrase job, or as the whole take's render (its
        // worker starts from the timer's copy of the notes).
        processor->timerCallback();
        // Streaming hands the capture on as one phrase job; a whole take dispatches none and
        // copies the one note into takeNotes.
        EXPECT_EQ (processor->getCurrentTake()->jobsDispatched.load(), c.streaming ? 1 : 0);
        EXPECT_EQ (processor->takeNotes.size(), c.streaming ? 0u : 1u);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        // The note closed at 300 in the first block.
        EXPECT_FALSE (processor->capturedNotes[0].open);

        // Prepared again, nothing of the ended capture goes on.
        host->prepare (48000.0);
        host->play (4096);
        host->block (512, { { 0, noteOn (62) } });
        EXPECT_EQ (processor->capturedNotes.size(), 1u);
    }

    INSTANTIATE_TEST_SUITE_P (Core, ReleasedDuringACapture, ::testing::Values (
        ReleaseCase { "StreamedRightAfterTheStop", true, true },
        ReleaseCase { "StreamedWhilePlaying", true, false },
        ReleaseCase { "WholeTakeRightAfterTheStop", false, true },
        ReleaseCase { "NewRateRightAfterTheStop", true, true, Ending::newRate },
        ReleaseCase { "NewRateWholeTakeWhilePlaying", false, false, Ending::newRate },
        ReleaseCase { "BypassedRightAfterTheStop", true, true, Ending::bypass },
        ReleaseCase { "BypassedWhilePlaying", false, false, Ending::bypass }), ByName());

    TEST_F (CaptureTest, PositionJumpsRetimeLaterEventsWithoutEndingTheCapture)
    {
        armAndPlayFrom (48000);
        host->block (512, { { 0, noteOn (60) } });
        host->play (0); // the host loops back before the capture's start
        host->block (512, { { 0, noteOn (62) } });

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        // The second note sounds at sample 0, one second before captureStartSample 48000, so its
        // start is -1.0 s.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[1].start, -1.0);
        // The end follows the host: 0 + 512 after the jump, not 49024.
        EXPECT_EQ (processor->captureEndSample, 512);
    }

    TEST_F (CaptureTest, AJumpBackClosesHeldNotesWhereTheHostLeftAndCutsAtTheNextNote)
    {
        armAndPlayFrom (48000);
        host->block (512, { { 10, noteOn (60) }, { 20, bend (12000) } }); // held across the jump
        host->block (512);
        host->play (0); // cycle recording: back to the loop start
        host->block (512, { { 5, noteOff (60) }, { 6, bend (9000) }, { 100, noteOn (62) } });
        host->block (512, { { 50, noteOff (62) } });

        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        const auto& held = processor->capturedNotes[0];
        EXPECT_FALSE (held.open);
        // Note-on at 48010, closed at 49024 where the host left (48000 + 2 * 512), though its
        // note-off arrives after the jump: 1014 samples.
        EXPECT_DOUBLE_EQ (held.duration, (double) (49024 - 48010) / 48000.0); // to the end of the last block before the jump
        // Note 62 runs from offset 100 of the post-jump block to offset 50 of the next: 462
        // samples.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[1].duration, (double) (512 + 50 - 100) / 48000.0);

        // The first note after the jump starts a phrase; the one before it
        // ends where the host left, and the bend after the jump belongs to it
        // only as the value in force when the new phrase begins.
        ASSERT_EQ (processor->cutPoints, (std::vector<juce::int64> { 100 }));
        const auto& mark = processor->cutMarks[0];
        EXPECT_TRUE (mark.afterJump);
        EXPECT_EQ (mark.previousEnd, 49024);
        EXPECT_EQ (mark.notesBefore, 1);
        EXPECT_EQ (mark.bendsBefore, 2); // the capture's first point and the bend of the first pass
        // Index 2 of the bend list is the 9000 bend at offset 6 of the post-jump block, before the
        // cut at 100.
        EXPECT_EQ (mark.bendsFrom, 2);
    }

    TEST_F (CaptureTest, AFarJumpForwardIsARelocationThatEndsThePhraseWhereTheHostLeft)
    {
        armAndPlayFrom (0);
        host->block (512, { { 10, noteOn (60) }, { 30, noteOff (60) }, { 40, noteOn (64) } }); // 64 is held
        host->play (480000); // relocated ten seconds ahead
        host->block (512, { { 5, noteOff (64) }, { 100, noteOn (62) } });

        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        ASSERT_EQ (processor->capturedNotes.size(), 3u);
        // Held from 40 and closed at 512 where the host left, rather than at 480005: 472 samples.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[1].duration, (512 - 40) / 48000.0) << "not ten seconds the user never played";
        // The first note after the relocation, at 480000 + 100, starts a phrase.
        EXPECT_EQ (processor->cutPoints, (std::vector<juce::int64> { 480100 }));
        EXPECT_TRUE (processor->cutMarks[0].afterJump);
        EXPECT_EQ (processor->cutMarks[0].previousEnd, 512);
    }

    //==============================================================================
    // Stops and jumps as hosts report them, with the stop patience hosts get.
    class HostTransport : public CaptureTest
    {
    protected:
        // The stop patience hosts get, from marlune::waits.
        HostTransport() { processor->timings.shortStopMs = marlune::waits::shortStopMs; }

    };

    struct ShortStopCase
    {
        // Rate, block size, how many stopped blocks the host reports, and whether the capture
        // survives them.
        double rate;
        int blockSize;
        int stoppedBlocks;
        bool captureGoesOn;
    };

    class ShortStop : public HostTransport, public ::testing::WithParamInterface<ShortStopCase> {};

    TEST_P (ShortStop, OfUnderATenthOfASecondIsARelocationAndLongerIsTheEnd)
    {
        const auto c = GetParam();
        host->prepare (c.rate, c.blockSize);
        armAndPlayFrom (0);
        host->block (c.blockSize, { { 10, noteOn (76) } }); // E5, held across the relocation
        for (int i = 0; i < 20; ++i)
            host->block (c.blockSize);
        // 21 playing blocks from sample 0, so at 48 kHz with 2048-sample blocks leftAt is 43008.
        const auto leftAt = host->playHead.samplePosition;

        // Located ahead by 2048 frames while rolling.
        host->stoppedBlocks (c.stoppedBlocks, c.blockSize, leftAt + 2048);
        if (! c.captureGoesOn)
        {
            EXPECT_EQ (processor->state.load(), Proc::Rendering);
            EXPECT_TRUE (processor->captureEnded.load());
            // An ended capture stops where the host left; the stopped blocks add nothing.
            EXPECT_EQ (processor->captureEndSample, leftAt);
            return;
        }

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        EXPECT_FALSE (processor->captureEnded.load());
        // The transport rolls again from the relocated position.
        host->play (leftAt + 2048);
        host->block (c.blockSize, { { 7, noteOff (76) } });
        EXPECT_EQ (processor->state.load(), Proc::Capturing);

        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        EXPECT_FALSE (processor->capturedNotes[0].open);
        // At 48 kHz with 2048-sample blocks: (43008 + 2048 + 7 - 10) / 48000 s, from the note-on
        // at 10 to the note-off at offset 7 after the relocation.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[0].duration, (double) (leftAt + 2048 + 7 - 10) / c.rate)
            << "the whole timeline length, the skipped frames included";
        // A relocation inside a held note makes no cut point.
        EXPECT_TRUE (processor->cutPoints.empty());
    }

    // Each pair straddles a tenth of a second: at 48 kHz and 2048 samples two blocks last 85 ms
    // and three 128 ms; at 512, nine 96 ms and ten 107 ms; at 96 kHz and 64, 149 last 99.3 ms and
    // 150 exactly 100 ms; at 44.1 kHz two 92.9 ms and three 139 ms.
    INSTANTIATE_TEST_SUITE_P (Core, ShortStop, ::testing::Values (
        ShortStopCase { 48000.0, 2048, 1, true }, ShortStopCase { 48000.0, 2048, 2, true }, ShortStopCase { 48000.0, 2048, 3, false },
        ShortStopCase { 44100.0, 2048, 2, true }, ShortStopCase { 44100.0, 2048, 3, false },
        ShortStopCase { 48000.0, 512, 9, true }, ShortStopCase { 48000.0, 512, 10, false },
        ShortStopCase { 96000.0, 64, 149, true }, ShortStopCase { 96000.0, 64, 150, false }));

    TEST_F (HostTransport, ALoopReportedAsAShortStopGoesOnAfterTheJumpBack)
    {
        armAndPlayFrom (0);
        host->block (512, { { 10, noteOn (69) } }); // held over the loop end
        host->block (512);
        // The host stops, locates to the loop start and rolls again; the
        // note-off during the stop counts where the host left.
        host->stoppedBlocks (2, 512, 0, { { 30, noteOff (69) } });
        host->play (0);
        host->block (512, { { 100, noteOn (72) } });
        host->block (512, { { 100, noteOff (72) } });

        EXPECT_EQ (processor->state.load(), Proc::Capturing);
        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        // Note-on at 10, note-off at 1054: 1044 samples.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[0].duration, (1024 + 30 - 10) / 48000.0);
        // Note 72 at offset 100 after the jump back to 0 starts the next phrase.
        EXPECT_EQ (processor->cutPoints, (std::vector<juce::int64> { 100 }));
        EXPECT_TRUE (processor->cutMarks[0].afterJump);
        EXPECT_EQ (processor->cutMarks[0].previousEnd, 1024 + 512) << "the phrase before ends past the stop's events";
    }

    TEST_F (HostTransport, AnXrunThatSkipsCyclesKeepsAHeldNoteWhole)
    {
        armAndPlayFrom (0);
        host->block (512, { { 10, noteOn (60) } });
        // A forward skip of 1536 samples between two blocks.
        host->playHead.samplePosition += 3 * 512; // three cycles lost
        host->block (512, { { 20, noteOff (60) } });

        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        // The skipped samples count: 512 + 1536 + 20 - 10 = 2058 samples.
        EXPECT_DOUBLE_EQ (processor->capturedNotes[0].duration, (512 + 3 * 512 + 20 - 10) / 48000.0);
        EXPECT_TRUE (processor->cutPoints.empty());
        // The skip was taken as continuous play, so no jump is left pending.
        EXPECT_FALSE (processor->pendingJump.pending);
    }

    TEST_F (HostTransport, AResetOrAnArmingDuringAStopHandsNothingOff)
    {
        // The same processor runs both passes; the second begins by arming anew after the first.
        for (const bool rearm : { false, true })
        {
            SCOPED_TRACE (rearm ? "armed again" : "reset");
            armAndPlayFrom (0);
            host->block (512, { { 10, noteOn (60) } });
            // Two stopped blocks keep the capture within the patience, so the reset or arming
            // comes mid-stop.
            host->stoppedBlocks (2, 512, 1024);
            if (rearm)
                processor->arm();
            else
                processor->resetCapture();
            // Twenty more stopped blocks, far past the patience, still end nothing, since the
            // capture was already dropped.
            host->stoppedBlocks (20, 512, 1024);
            EXPECT_FALSE (processor->captureEnded.load());
            EXPECT_EQ (processor->state.load(), rearm ? Proc::Armed : Proc::Idle);
        }
    }

    TEST_F (CaptureTest, HostWithoutSamplePositionTimesEventsWithinEachBlock)
    {
        // The play head reports playing but gives no sample position.
        host->playHead.hasSamplePosition = false;
        armAndPlayFrom (0);
        host->block (512, { { 100, noteOn (60) } });
        host->block (512, { { 200, noteOn (61) } });

        EXPECT_EQ (processor->captureStartSample, 0);
        ASSERT_EQ (processor->capturedNotes.size(), 2u);
        // Each note's startSample is its offset within its own block: 100 and 200, not 512 + 200.
        EXPECT_EQ (processor->capturedNotes[0].startSample, 100);
        EXPECT_EQ (processor->capturedNotes[1].startSample, 200);
    }

    TEST_F (CaptureTest, EveryMidiChannelCounts)
    {
        armAndPlayFrom (0);
        // Notes, bends and modulation from channels 1, 9, 10 and 16 all count, and the channel-16
        // note-off closes the channel-1 note of pitch 60.
        host->block (512, { { 0, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) },
                            { 1, juce::MidiMessage::noteOn (10, 61, (juce::uint8) 100) },
                            { 2, juce::MidiMessage::noteOn (16, 62, (juce::uint8) 100) },
                            { 3, juce::MidiMessage::pitchWheel (16, 0) },
                            { 4, juce::MidiMessage::controllerEvent (9, 1, 127) },
                            { 5, juce::MidiMessage::noteOff (16, 60) } });
        EXPECT_EQ (processor->capturedNotes.size(), 3u);
        EXPECT_FALSE (processor->capturedNotes[0].open);
        // Each list holds its start point plus the one event.
        EXPECT_EQ (processor->capturedBends.size(), 2u);
        EXPECT_EQ (processor->capturedMods.size(), 2u);
    }

    TEST_F (CaptureTest, OtherMessagesAreIgnored)
    {
        armAndPlayFrom (0);
        const float vibrato = processor->vibratoAmount.load();
        // Volume (7), sustain (64), polyphonic aftertouch, channel pressure and program change
        // record nothing and leave the vibrato alone; the lists keep only their start points.
        host->block (512, { { 0, juce::MidiMessage::controllerEvent (1, 7, 100) },
                            { 1, juce::MidiMessage::controllerEvent (1, 64, 127) },
                            { 2, juce::MidiMessage::aftertouchChange (1, 60, 50) },
                            { 3, juce::MidiMessage::channelPressureChange (1, 80) },
                            { 4, juce::MidiMessage::programChange (1, 3) } });
        EXPECT_TRUE (processor->capturedNotes.empty());
        EXPECT_EQ (processor->capturedBends.size(), 1u);
        EXPECT_EQ (processor->capturedMods.size(), 1u);
        EXPECT_EQ (processor->vibratoAmount.load(), vibrato);
    }

    //==============================================================================
    struct LateEventCase
    {
        // The block's size, the offset sent and the offset the processor should record.
        int blockSize;
        int offset;
        int recordedAt;
    };

    class EventOffsets : public CaptureTest, public ::testing::WithParamInterface<LateEventCase> {};

    TEST_P (EventOffsets, AreClampedToTheBlock)
    {
        const auto c = GetParam();
        armAndPlayFrom (10000);
        host->block (64); // the capture starts; the next block is timed from 10064
        host->block (c.blockSize, { { c.offset, noteOn (60) }, { c.offset, bend (0) } });

        ASSERT_EQ (processor->capturedNotes.size(), 1u);
        // Offsets are clamped to 0..blockSize: 700 in a 512-sample block records at 512, not 511;
        // 100000 in a 64-sample block at 64; -5 at 0.
        EXPECT_EQ (processor->capturedNotes[0].startSample, 10064 + c.recordedAt);
        EXPECT_DOUBLE_EQ (processor->capturedNotes[0].start, (64 + c.recordedAt) / 48000.0);
        EXPECT_DOUBLE_EQ (processor->capturedBends.back().time, (64 + c.recordedAt) / 48000.0);
    }

    INSTANTIATE_TEST_SUITE_P (Core, EventOffsets, ::testing::Values (
        LateEventCase { 512, 511, 511 }, LateEventCase { 512, 512, 512 }, LateEventCase { 512, 700, 512 },
        LateEventCase { 64, 100000, 64 }, LateEventCase { 256, -5, 0 }));

    //==============================================================================
    struct BendCase
    {
        // A 14-bit pitch-wheel value, the bend range in semitones and the semitones expected.
        int value14;
        float range;
        float semitones;
    };

    class PitchBend : public CaptureTest, public ::testing::WithParamInterface<BendCase> {};

    TEST_P (PitchBend, IsRecordedInSemitonesOfTheBendRange)
    {
        const auto c = GetParam();
        processor->bendRange.store (c.range);
        armAndPlayFrom (0);
        host->block (512, { { 240, bend (c.value14) } });

        // Semitones are (value - 8192) / 8192 * range, so 4096 at range 2 gives -1 and 16383 falls
        // one step short of +range.
        EXPECT_FLOAT_EQ (processor->targetBend, c.semitones);
        // The start point and this bend.
        ASSERT_EQ (processor->capturedBends.size(), 2u);
        EXPECT_FLOAT_EQ (processor->capturedBends[1].value, c.semitones);
        EXPECT_DOUBLE_EQ (processor->capturedBends[1].time, 240 / 48000.0);
    }

    INSTANTIATE_TEST_SUITE_P (Core, PitchBend, ::testing::Values (
        BendCase { 0, 2.0f, -2.0f }, BendCase { 0x2000, 2.0f, 0.0f }, BendCase { 16383, 2.0f, 2.0f * 8191.0f / 8192.0f },
        BendCase { 4096, 2.0f, -1.0f }, BendCase { 0, 12.0f, -12.0f }, BendCase { 16383, 0.5f, 0.5f * 8191.0f / 8192.0f }));

    TEST_F (CaptureTest, BendOutsideACaptureMovesThePitchButRecordsNothing)
    {
        host->block (512, { { 0, bend (0) } });
        // With range 2 the full-down bend moves the pitch to -2 semitones, yet no point is
        // recorded.
        EXPECT_FLOAT_EQ (processor->targetBend, -2.0f);
        EXPECT_TRUE (processor->capturedBends.empty());
    }

    //==============================================================================
    struct ModWheelCase
    {
        const char* name;
        // A Proc state value, held as int.
        int state;
        bool transportPlaying;
        bool recorded;
    };

    class ModWheel : public CaptureTest, public ::testing::WithParamInterface<ModWheelCase> {};

    TEST_P (ModWheel, SetsVibratoInEveryStateAndRecordsOnlyWhileCapturing)
    {
        const auto c = GetParam();
        // Capturing and Rendering are reached through a real capture, Rendering by a stop after
        // it.
        if (c.state == Proc::Capturing || c.state == Proc::Rendering)
        {
            armAndPlayFrom (0);
            host->block (512);
            if (c.state == Proc::Rendering)
            {
                host->stop();
                host->block (512);
            }
        }
        else if (c.state == Proc::Armed)
        {
            // Armed while playing stays armed: the transport was already running.
            if (c.transportPlaying)
            {
                host->play (4096);
                host->block (64);
            }
            processor->arm();
        }
        else
        {
            // Idle and Error are forced by storing the state directly.
            processor->state.store (c.state);
            if (c.transportPlaying)
                host->play (4096);
            else
                host->stop();
            host->block (64); // settle the transport first
        }
        if (c.state == Proc::Rendering)
            host->block (64);
        ASSERT_EQ (processor->state.load(), c.state);

        const auto modsBefore = processor->capturedMods.size();
        host->block (512, { { 32, modWheel (64) } });
        // The wheel sets vibrato as value / 127 in every state: 64 gives about 0.504.
        EXPECT_FLOAT_EQ (processor->vibratoAmount.load(), 64.0f / 127.0f);
        // Only the Capturing case adds a modulation point.
        EXPECT_EQ (processor->capturedMods.size(), modsBefore + (c.recorded ? 1u : 0u));
        if (c.recorded)
        {
            EXPECT_FLOAT_EQ (processor->capturedMods.back().value, 64.0f / 127.0f);
        }

        // 127 and 0 map to exactly 1 and 0.
        host->block (512, { { 0, modWheel (127) } });
        EXPECT_EQ (processor->vibratoAmount.load(), 1.0f);
        host->block (512, { { 0, modWheel (0) } });
        EXPECT_EQ (processor->vibratoAmount.load(), 0.0f);
    }

    INSTANTIATE_TEST_SUITE_P (Core, ModWheel, ::testing::Values (
        ModWheelCase { "IdleStopped",   Proc::Idle,      false, false },
        ModWheelCase { "IdlePlaying",   Proc::Idle,      true,  false },
        ModWheelCase { "ArmedStopped",  Proc::Armed,     false, false },
        ModWheelCase { "ArmedPlaying",  Proc::Armed,     true,  false },
        ModWheelCase { "Capturing",     Proc::Capturing, true,  true },
        ModWheelCase { "Rendering",     Proc::Rendering, false, false },
        ModWheelCase { "Error",         Proc::Error,     true,  false }), ByName());;

    //==============================================================================
    struct OfflineCase
    {
        const char* name;
        // Whether the host reports offline before arming, in the first capturing block, in a later
        // one and in the stop block; marked is the capturedOffline expected.
        bool beforeArming, firstBlock, laterBlock, stopBlock;
        bool marked;
    };

    class OfflineMark : public CaptureTest, public ::testing::WithParamInterface<OfflineCase> {};

    TEST_P (OfflineMark, IsSetByAnyOfflineCapturingBlock)
    {
        const auto c = GetParam();
        host->setOffline (c.beforeArming);
        host->block (512);
        processor->arm();
        host->setOffline (false);
        // One online block while armed, before the transport starts.
        host->block (512);
        host->play (0);
        host->setOffline (c.firstBlock);
        host->block (512);
        host->setOffline (c.laterBlock);
        host->block (512);
        host->setOffline (false);
        host->block (512);
        host->stop();
        host->setOffline (c.stopBlock);
        // This block ends the capture, as the Rendering check shows, and its offline flag is not
        // counted.
        host->block (512);

        EXPECT_EQ (processor->state.load(), Proc::Rendering);
        // Only a block inside the capture sets the mark; offline before arming or at the stop does
        // not.
        EXPECT_EQ (processor->capturedOffline.load(), c.marked);
    }

    INSTANTIATE_TEST_SUITE_P (Core, OfflineMark, ::testing::Values (
        OfflineCase { "Never",          false, false, false, false, false },
        OfflineCase { "FirstBlock",     false, true,  false, false, true },
        OfflineCase { "LaterBlock",     false, false, true,  false, true },
        OfflineCase { "OnlyBeforeArm",  true,  false, false, false, false },
        OfflineCase { "OnlyStopBlock",  false, false, false, true,  false }), ByName());;

    TEST_F (CaptureTest, ArmingClearsTheOfflineMarkOfTheLastCapture)
    {
        host->setOffline (true);
        armAndPlayFrom (0);
        host->block (512);
        host->stop();
        host->block (512);
        ASSERT_TRUE (processor->capturedOffline.load());

        host->setOffline (false);
        armAndPlayFrom (0);
        host->block (512);
        // The new capture ran online, and arming cleared the earlier mark.
        EXPECT_FALSE (processor->capturedOffline.load());
    }

    //==============================================================================
    struct CutScenario
    {
        const char* name;
        double rate;
        bool streaming;
        std::vector<TimedEvent> events;      // samples from the capture start
        std::vector<juce::int64> cutPoints;  // likewise
    };

    class CutPoints : public CaptureTest, public ::testing::WithParamInterface<CutScenario> {};

    TEST_P (CutPoints, MarkTheFirstNoteAfterAQuarterSecondOfSilence)
    {
        const auto& c = GetParam();
        host->prepare (c.rate);
        processor->streamWhileRecording.store (c.streaming);
        // A non-zero origin checks that cut points are absolute host samples: 777 is added to each
        // expected position.
        const juce::int64 origin = 777;
        armAndPlayFrom (origin);
        runTimeline (*host, c.events, c.events.back().sample + 1000, 100);

        std::vector<juce::int64> expected;
        for (auto s : c.cutPoints)
            expected.push_back (origin + s);
        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        EXPECT_EQ (processor->cutPoints, expected);
    }

    // One note of the pitch, from on to off.
    std::vector<TimedEvent> phrase (juce::int64 on, juce::int64 off, int pitch = 60)
    {
        return { { on, noteOn (pitch) }, { off, noteOff (pitch) } };
    }

    // Concatenates the parts in the given order.
    std::vector<TimedEvent> join (std::initializer_list<std::vector<TimedEvent>> parts)
    {
        std::vector<TimedEvent> all;
        for (const auto& p : parts)
            all.insert (all.end(), p.begin(), p.end());
        return all;
    }

    // A quarter second is 12000 samples at 48 kHz (1000 to 13000 cuts, to 12999 does not), 11025
    // at 44.1 kHz (500 to 11525 cuts, 12000 to 23024 does not) and 5512.5 truncated to 5512 at
    // 22050 Hz (500 to 6012 cuts, 6100 to 11611 does not). Silence counts from the last release:
    // 62 ends inside 60, so 41999 is 11999 after 30000. The unmatched note-off at 5000 does not
    // restart it.
    INSTANTIATE_TEST_SUITE_P (Core, CutPoints, ::testing::Values (
        CutScenario { "FirstNoteNeverCuts", 48000.0, true, phrase (20000, 21000), {} },
        CutScenario { "GapExactlyAQuarterSecond", 48000.0, true,
                      join ({ phrase (100, 1000), phrase (13000, 14000) }), { 13000 } },
        CutScenario { "GapOneSampleShort", 48000.0, true,
                      join ({ phrase (100, 1000), phrase (12999, 14000) }), {} },
        CutScenario { "ThresholdAt44k1", 44100.0, true,
                      join ({ phrase (0, 500), phrase (11525, 12000), phrase (23024, 23100) }), { 11525 } },
        CutScenario { "ThresholdTruncatedAt22050", 22050.0, true,
                      join ({ phrase (0, 500), phrase (6012, 6100), phrase (11611, 11700) }), { 6012 } },
        CutScenario { "EveryGapCuts", 48000.0, true,
                      join ({ phrase (0, 10), phrase (20000, 20010), phrase (40000, 40010, 62), phrase (60000, 60010) }),
                      { 20000, 40000, 60000 } },
        CutScenario { "LegatoNeverCuts", 48000.0, true,
                      join ({ phrase (0, 30000, 60), phrase (20000, 60000, 62), phrase (50000, 90000, 64),
                              phrase (89999, 120000, 65) }), {} },
        CutScenario { "SilenceCountsFromTheLastRelease", 48000.0, true,
                      join ({ phrase (0, 30000, 60), phrase (10000, 20000, 62), phrase (41999, 42000, 64),
                              phrase (54000, 55000, 65) }), { 54000 } },
        CutScenario { "UnmatchedNoteOffChangesNothing", 48000.0, true,
                      { { 0, noteOn (60) }, { 1000, noteOff (60) }, { 5000, noteOff (70) }, { 13000, noteOn (61) },
                        { 13100, noteOff (61) } }, { 13000 } },
        CutScenario { "StreamingOffMarksNothing", 48000.0, false,
                      join ({ phrase (0, 10), phrase (20000, 20010), phrase (40000, 40010) }), {} }), ByName());;

    TEST_F (CaptureTest, TheCutPointLimitSkipsFurtherCutsAndThePhraseGrows)
    {
        host->prepare (8000.0); // threshold 2000 samples keeps the run short
        armAndPlayFrom (0);
        std::vector<TimedEvent> events;
        // cutPointCapacity + 2 phrases offer cutPointCapacity + 1 cuts, one more than the list
        // holds.
        const int phrases = Proc::cutPointCapacity + 2;
        for (int i = 0; i < phrases; ++i)
        {
            // A 50-sample note every 2100 samples leaves 2050 samples of silence, above the
            // 2000-sample threshold.
            events.push_back ({ i * 2100LL, noteOn (60) });
            events.push_back ({ i * 2100LL + 50, noteOff (60) });
        }
        runTimeline (*host, events, phrases * 2100LL, 2100);

        ASSERT_EQ (processor->capturedNotes.size(), (size_t) phrases);
        const juce::SpinLock::ScopedLockType sl (processor->captureLock);
        ASSERT_EQ (processor->cutPoints.size(), (size_t) Proc::cutPointCapacity);
        // The last cut kept belongs to phrase cutPointCapacity, at (phrases - 2) * 2100; the final
        // phrase cannot cut.
        EXPECT_EQ (processor->cutPoints.back(), (phrases - 2) * 2100LL);
        EXPECT_EQ (processor->phraseNoteCount, 2); // the last phrase took the skipped cut's note
    }

    //==============================================================================
    struct CapacityCase
    {
        const char* name;
        int capacity;
        int kind; // 0 notes, 1 bends, 2 modulation
    };

    float bendToSemitonesForTest (int value14, float range = 2.0f)
    {
        // Same mapping as the PitchBend cases: 8192 is the centre and 0 gives -range.
        return (float) (value14 - 8192) / 8192.0f * range;
    }

    class ListCapacity : public CaptureTest, public ::testing::WithParamInterface<CapacityCase> {};

    TEST_P (ListCapacity, DropsEventsPastTheReservedSpace)
    {
        const auto c = GetParam();
        armAndPlayFrom (0);
        // Ten more events than the list holds.
        const int sent = c.capacity + 10;
        int done = 0;
        while (done < sent)
        {
            std::vector<MidiAt> events;
            // At most 64 events a block, one per offset, so with 64-sample blocks event k lands on
            // sample k of the capture.
            for (int i = 0; i < 64 && done < sent; ++i, ++done)
            {
                if (c.kind == 0)
                {
                    // Note-on and note-off share an offset, so each note closes at once.
                    events.push_back ({ i, noteOn (40 + done % 40) });
                    events.push_back ({ i, noteOff (40 + done % 40) });
                }
                else if (c.kind == 1)
                    events.push_back ({ i, bend (done % 16384) });
                else
                    events.push_back ({ i, modWheel (done % 128) });
            }
            host->block (64, events);
        }

        // Compared with the list's data after the checks below.
        const auto* notesData = processor->capturedNotes.data();
        switch (c.kind)
        {
            case 0: EXPECT_EQ (processor->capturedNotes.size(), (size_t) c.capacity); break;
            case 1: EXPECT_EQ (processor->capturedBends.size(), (size_t) c.capacity); break;
            default: EXPECT_EQ (processor->capturedMods.size(), (size_t) c.capacity); break;
        }
        EXPECT_EQ (notesData, processor->capturedNotes.data()); // never reallocated

        // The first event that did not fit is remembered for the completion text.
        const auto* lost = c.kind == 0 ? &processor->notesLostAfter : c.kind == 1 ? &processor->bendsLostAfter : &processor->modsLostAfter;
        // Event k arrives at sample k; bends and modulation share their list
        // with the point the capture began with.
        const int firstLost = c.kind == 0 ? c.capacity : c.capacity - 1;
        EXPECT_DOUBLE_EQ (lost->load(), (double) firstLost / rate()) << c.name;
        for (const auto* other : { &processor->notesLostAfter, &processor->bendsLostAfter, &processor->modsLostAfter })
            if (other != lost)
            {
                // A negative time means that list lost nothing.
                EXPECT_LT (other->load(), 0.0);
            }

        // Dropped events still drive the synthesiser and the settings.
        if (c.kind == 1)
        {
            // The last bend sent, (sent - 1) % 16384, sets targetBend though it was dropped from
            // the list.
            EXPECT_FLOAT_EQ (processor->targetBend, bendToSemitonesForTest ((sent - 1) % 16384));
        }
        if (c.kind == 2)
        {
            EXPECT_FLOAT_EQ (processor->vibratoAmount.load(), (float) ((sent - 1) % 128) / 127.0f);
        }
    }

    INSTANTIATE_TEST_SUITE_P (Core, ListCapacity, ::testing::Values (
        CapacityCase { "Notes", Proc::noteCapacity, 0 },
        CapacityCase { "Bends", Proc::bendCapacity, 1 },
        CapacityCase { "Modulation", Proc::modCapacity, 2 }), ByName());;

    TEST_F (CaptureTest, The4097thNoteSoundsButIsNotRecordedNorCuts)
    {
        armAndPlayFrom (0);
        for (int i = 0; i < Proc::noteCapacity; ++i)
            host->block (64, { { 0, noteOn (50) }, { 32, noteOff (50) } });
        ASSERT_EQ (processor->capturedNotes.size(), (size_t) Proc::noteCapacity);

        // A quarter second of silence, so that the next note would cut.
        const auto quiet = host->run (24000, 512);
        EXPECT_EQ (peak (quiet, 12000, quiet.size()), 0.0f);

        const auto cutsBefore = processor->cutPoints.size();
        // After the quarter second of silence this note would cut if it were recorded.
        const auto& b = host->block (512, { { 0, noteOn (69, 127) } });
        float loudest = 0.0f;
        for (int i = 0; i < 512; ++i)
            loudest = juce::jmax (loudest, std::abs (b.getSample (0, i)));
        // It still sounds, above 0.05 in channel 0.
        EXPECT_GT (loudest, 0.05f);

        EXPECT_EQ (processor->capturedNotes.size(), (size_t) Proc::noteCapacity);
        EXPECT_EQ (processor->cutPoints.size(), cutsBefore);
        host->block (64, { { 0, noteOff (69) } }); // finds no open note of its own
        // The newest note in the list is still the last pitch-50 note, closed in its own block.
        EXPECT_EQ (processor->capturedNotes.back().pitch, 50);
        EXPECT_FALSE (processor->capturedNotes.back().open);
    }

    //==============================================================================
    /** The note-off search as described: from the newest note to the oldest,
        the first open one of the pitch. It keeps every note since the capture
        start and searches them all: the notes the processor has handed back
        to the chunker were all closed (phrases are cut at silence, and a jump
        closes what is held), so they can change no search. */
    struct SearchedNotes
    {
        struct Note
        {
            juce::int64 startSample;
            int pitch;
            bool open;
            double duration;
        };

        void noteOn (int pitch, juce::int64 s)
        {
            notes.push_back ({ s, pitch, true, 0.0 });
        }

        void noteOff (int pitch, juce::int64 s, double rate)
        {
            // Walks from newest to oldest; the first open note of the pitch is the one closed, and
            // meeting a second means an older one of that pitch stays open.
            Note* newest = nullptr;
            for (auto i = (juce::int64) notes.size(); i-- > 0;)
            {
                auto& n = notes[(size_t) i];
                if (! n.open || n.pitch != pitch)
                    continue;
                if (newest != nullptr)
                {
                    ++stackedCloses; // an older note of the pitch stays open
                    break;
                }
                newest = &n;
            }

            if (newest != nullptr)
                close (*newest, s, rate);
            else
                ++unmatched;
        }

        /** A jump back: every open note ends where the host left. */
        void jump (juce::int64 from, double rate)
        {
            for (auto& n : notes)
                if (n.open)
                    close (n, from, rate);
            ++jumps;
        }

        static void close (Note& n, juce::int64 s, double rate)
        {
            // A close before the note's start gives duration 0 rather than a negative one.
            n.duration = (double) juce::jmax ((juce::int64) 0, s - n.startSample) / rate;
            n.open = false;
        }

        std::vector<Note> notes;
        // Tallies that prove the random run met stacked notes, unmatched note-offs and jumps.
        int stackedCloses = 0, unmatched = 0, jumps = 0;
    };

    TEST_F (CaptureTest, ANoteOffClosesWhatTheBackwardSearchWouldWhileTheChunkerHandsNotesBack)
    {
        // Random streams at 4 kHz, where a 1024-sample block is a quarter
        // second of silence: few pitches, so that notes of one pitch stack;
        // note-offs of pitches never played; jumps back; bursts of note-offs.
        // The chunker runs between blocks in steps of a few entries and plays
        // further blocks between its steps, so note-offs also meet a list
        // whose front is being handed back.
        int blocksDuringHandBack = 0;

        // Six seeds, each on a fresh processor at 4 kHz with its own chunker step size.
        for (unsigned seed = 1; seed <= 6; ++seed)
        {
            SCOPED_TRACE ("seed " + std::to_string (seed));
            std::mt19937 random (seed);
            startAfresh (4000.0);
            // One to eight entries per chunker step.
            processor->chunkerStepEntries = 1 + (int) (random() % 8);

            SearchedNotes reference;
            // Shared by the main loop and the blocks played from inside chunker steps, so each
            // seed plays 5000 blocks in all.
            int blocksLeft = 5000;

            const auto playBlock = [&]
            {
                --blocksLeft;
                {
                    // Only to show that the scenario happened: a block played
                    // while the chunker was handing notes back.
                    const juce::SpinLock::ScopedLockType sl (processor->captureLock);
                    // Counts blocks played while the chunker's notesDrop count is non-zero, which
                    // is how the test tells that a hand-back was under way.
                    blocksDuringHandBack += processor->chunkerPlace.notesDrop.count > 0 ? 1 : 0;
                }

                // About one block in 40, once past sample 2000, jumps back 1000 to 1999 samples;
                // the reference closes its open notes where the host left.
                if (random() % 40 == 0 && host->playHead.samplePosition > 2000)
                {
                    const auto leftAt = host->playHead.samplePosition;
                    host->playHead.samplePosition -= 1000 + (juce::int64) (random() % 1000);
                    reference.jump (leftAt, 4000.0);
                }

                std::vector<MidiAt> events;
                int size = 64;
                // One block in ten is 1024 samples of silence, one in ten a burst of four
                // note-offs for each pitch from 60 to 69, and the rest carry up to five random
                // events.
                const auto kind = random() % 10;
                if (kind == 0)
                {
                    size = 1024; // silence, so that the next note cuts
                }
                else if (kind == 1)
                {
                    for (int pitch = 60; pitch < 70; ++pitch)
                        for (int k = 0; k < 4; ++k)
                            events.push_back ({ 0, noteOff (pitch) });
                }
                else
                {
                    for (int e = (int) (random() % 6); e > 0; --e)
                    {
                        const int offset = (int) (random() % 64);
                        // Note-ons use pitches 60..65 and note-offs 60..69, so 66..69 never match.
                        events.push_back ({ offset, random() % 2 == 0 ? noteOn (60 + (int) (random() % 6))
                                                                      : noteOff (60 + (int) (random() % 10)) });
                    }
                    // Sorted by offset, stable for equal offsets, so the reference and the host
                    // take the events in the same order.
                    std::stable_sort (events.begin(), events.end(), [] (const MidiAt& x, const MidiAt& y) { return x.offset < y.offset; });
                }

                // The reference times each event from the position at the block's start.
                const auto start = host->playHead.samplePosition;
                for (const auto& e : events)
                {
                    if (e.message.isNoteOn())
                        reference.noteOn (e.message.getNoteNumber(), start + e.offset);
                    else
                        reference.noteOff (e.message.getNoteNumber(), start + e.offset, 4000.0);
                }
                host->block (size, events);
            };

            // One chunker step in three plays a whole block before the next step, while blocksLeft
            // lasts.
            processor->onChunkerStep = [&]
            {
                if (blocksLeft > 0 && random() % 3 == 0)
                    playBlock();
            };

            armAndPlayFrom (0);
            while (blocksLeft > 0)
            {
                playBlock();
                // dispatchReadyChunks runs between blocks about once in four.
                if (random() % 4 == 0)
                    processor->dispatchReadyChunks (false);
            }
            processor->onChunkerStep = nullptr;

            EXPECT_GT (reference.stackedCloses, 0);
            EXPECT_GT (reference.unmatched, 0);
            EXPECT_GT (reference.jumps, 0);

            // The processor's list holds the newest of the notes played.
            const juce::SpinLock::ScopedLockType sl (processor->captureLock);
            ASSERT_LE (processor->capturedNotes.size(), reference.notes.size());
            // How many notes were handed back: the processor's list must equal the reference's
            // last entries.
            const auto front = reference.notes.size() - processor->capturedNotes.size();
            EXPECT_GT (front, 0u) << "the chunker handed no notes back";
            for (size_t i = 0; i < processor->capturedNotes.size(); ++i)
            {
                const auto& actual = processor->capturedNotes[i];
                const auto& expected = reference.notes[front + i];
                ASSERT_EQ (actual.startSample, expected.startSample) << i;
                ASSERT_EQ (actual.pitch, expected.pitch) << i;
                ASSERT_EQ (actual.open, expected.open) << i;
                ASSERT_EQ (actual.duration, expected.duration) << i;
            }
        }

        // Across all seeds, at least one block ran while a hand-back was in progress.
        EXPECT_GT (blocksDuringHandBack, 0);
    }
}
