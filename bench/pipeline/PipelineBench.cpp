// Prints how long the plug-in takes around the render service's own work:
//  - constructing and destroying a processor (hosts do this just to scan);
//  - one small render through DdspClient on loopback: the client's own time
//    before the request reaches the service and after its reply is ready,
//    with a connection per request and with the one a thread keeps;
//  - a 30 s performance of 10 phrases: from the transport stop to "Take ready",
//    streaming and whole take, with a service latency of 200 ms + 0.3 x audio,
//    beside the service's own work on the last render, and the connections
//    the take used.

#include "InstrumentProcessor.h"
#include "DdspClient.h"
#include "MarluneService.h"
#include "ManualPlayHead.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{
    using Clock = juce::Time;
    double nowMs() { return Clock::getMillisecondCounterHiRes(); }

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }

    void benchConstruction()
    {
        std::vector<double> create, destroy;
        for (int i = 0; i < 20; ++i)
        {
            auto t0 = nowMs();
            auto p = std::make_unique<MarluneInstrumentProcessor>();
            auto t1 = nowMs();
            p.reset();
            auto t2 = nowMs();
            create.push_back (t1 - t0);
            destroy.push_back (t2 - t1);
        }
        std::printf ("processor construction      median %8.3f ms   (no request is made)\n", median (create));
        std::printf ("processor destruction       median %8.3f ms   (idle workers woken, none waited out)\n", median (destroy));
    }

    juce::String smallBody()
    {
        return R"({"model":"tf48k","notes":[{"start":0.0,"duration":0.2,"pitch":69,"velocity":100}],"bends":[],"vibrato_speed":5.0,"vibrato_depth":[{"time":0.0,"depth":0.0}],"vibrato_max_semis":0.5,"reverb_tail_ms":50.0,"adsr":{"attack":0.007,"decay":5.0,"sustain":0.01,"release":0.005,"decay_curve":4.0},"loudness":{"gain_db":10.0,"vel_curve":1.0},"mode":"ddsp","total_duration":0.25,"out_sr":48000,"normalize_loudness":true,"timbre_dynamics":0.75,"noise_db":-80.0,"loudness_floor_db":-80.0,"gate_db":-80.0,"dry":true})";
    }

    using SteadyClock = std::chrono::steady_clock;

    double msBetween (SteadyClock::time_point from, SteadyClock::time_point to)
    {
        return std::chrono::duration<double, std::milli> (to - from).count();
    }

    /** The client's own time around the service's work: from the call to the
        request's arrival at the service, and from the reply being ready to
        leave the service to the call's return (the reply's transfer
        included). With a request slot, as the plug-in's threads have, the
        requests share one connection; without, each opens its own. */
    void benchRoundTrip (bool throughASlot)
    {
        marlune::service::RenderService service;
        service.start();
        const auto token = juce::String (service.issueTokens().accessToken);
        const juce::String base (service.baseUrl());
        const auto body = smallBody();

        marlune::RequestSlot slot;
        std::unique_ptr<marlune::RequestSlot::Scope> scope;
        if (throughASlot)
            scope = std::make_unique<marlune::RequestSlot::Scope> (slot);

        std::vector<double> whole, before, after;
        std::set<std::string> connections;
        for (int i = 0; i < 50; ++i)
        {
            service.clearLog();
            juce::MemoryBlock reply;
            juce::String error;
            int status = 0;
            const auto called = SteadyClock::now();
            DdspClient::postCloudRender (base, token, body, reply, status, error);
            const auto returned = SteadyClock::now();
            const auto log = service.requestsTo ("/v1/renders");
            if (log.size() != 1 || status != 200)
            {
                std::printf ("small render failed: %s\n", error.toRawUTF8());
                return;
            }
            connections.insert (log[0].connection);
            whole.push_back (msBetween (called, returned));
            before.push_back (msBetween (called, log[0].arrived));
            after.push_back (msBetween (log[0].answered, returned));
        }

        const auto label = throughASlot ? "one connection per thread" : "a connection per request";
        std::printf ("small render, %-26s median %7.3f ms round trip; client's own time %6.3f ms before the service, %6.3f ms after; %d connection(s) for 50 requests\n",
                     label, median (whole), median (before), median (after), (int) connections.size());
    }

    struct Outcome
    {
        double stopToReadyMs = 0.0;
        double lastRenderServiceMs = 0.0;  // the service's own work on the render answered last
        double readyAfterLastReplyMs = 0.0;
        int clips = 0;
        int connections = 0;
        juce::String status;
    };

    Outcome renderPerformance (bool streaming, marlune::service::RenderService& service)
    {
        MarluneInstrumentProcessor processor;
        marlune::test::TestPlayHead head;
        processor.setPlayHead (&head);
        processor.setBackendUrl (service.baseUrl());
        {
            const auto pair = service.issueTokens();
            const juce::ScopedLock al (processor.accountLock);
            processor.accessToken = pair.accessToken;
            processor.refreshToken = pair.refreshToken;
        }
        processor.streamWhileRecording = streaming;
        service.clearLog();

        const double rate = 48000.0;
        const int block = 512;
        processor.setRateAndBufferSizeDetails (rate, block);
        processor.prepareToPlay (rate, block);
        processor.arm();

        // 10 phrases of 2.5 s (five 0.4 s notes) each followed by 0.5 s of rest: 30 s.
        std::vector<std::pair<juce::int64, juce::MidiMessage>> events;
        for (int phrase = 0; phrase < 10; ++phrase)
            for (int n = 0; n < 5; ++n)
            {
                const double on = phrase * 3.0 + n * 0.5;
                const int pitch = 55 + (phrase * 3 + n) % 17;
                events.push_back ({ (juce::int64) (on * rate), juce::MidiMessage::noteOn (1, pitch, (juce::uint8) 100) });
                events.push_back ({ (juce::int64) ((on + 0.4) * rate), juce::MidiMessage::noteOff (1, pitch) });
            }

        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        head.playing = true;
        const auto total = (juce::int64) (30.0 * rate);
        size_t next = 0;
        const auto start = nowMs();
        juce::int64 pos = 0;

        // Paced like a live host: every block waits for its moment.
        const auto playBlockInTime = [&]
        {
            midi.clear();
            while (next < events.size() && events[next].first < pos + block)
            {
                midi.addEvent (events[next].second, (int) (events[next].first - pos));
                ++next;
            }
            head.samplePosition = pos;
            processor.processBlock (buffer, midi);
            pos += block;

            const double due = start + 1000.0 * (double) (pos + block) / rate;
            while (nowMs() < due)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        };

        while (pos < total)
            playBlockInTime();

        // The host goes on calling the plug-in while stopped; the capture
        // ends once the stop outlasts the short-stop bound.
        head.playing = false;
        const auto stopped = nowMs();
        const auto stoppedAt = SteadyClock::now();
        const auto isBusy = [&]
        {
            const auto s = processor.state.load();
            return s == MarluneInstrumentProcessor::Capturing || s == MarluneInstrumentProcessor::Rendering;
        };

        for (auto stopBlock = pos; isBusy() && nowMs() - stopped < 120000.0; stopBlock += block)
        {
            const double due = stopped + 1000.0 * (double) (stopBlock - pos + block) / rate;
            processor.processBlock (buffer, midi);
            while (nowMs() < due && isBusy())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        }

        const auto readyAt = SteadyClock::now();
        Outcome o;
        o.stopToReadyMs = nowMs() - stopped;
        o.clips = processor.getNumRegions();
        o.status = processor.getStatus();
        o.connections = (int) service.connectionsUsed ("/v1/renders");

        auto lastAnswered = stoppedAt;
        for (const auto& r : service.requestsTo ("/v1/renders"))
            if (r.answered > lastAnswered)
            {
                lastAnswered = r.answered;
                o.lastRenderServiceMs = msBetween (r.arrived, r.answered);
            }
        o.readyAfterLastReplyMs = msBetween (lastAnswered, readyAt);

        processor.setPlayHead (nullptr);
        return o;
    }

    void benchStopToReady()
    {
        marlune::service::RenderService::Options options;
        options.renderLatencyMs = 200.0;
        options.renderLatencyFactor = 0.3;
        marlune::service::RenderService service (options);
        service.start();

        for (bool streaming : { true, false })
        {
            const auto o = renderPerformance (streaming, service);
            // What the plug-in adds to the service's work on the last render:
            // the short-stop bound, the timer's tick, the posting, and the
            // decoding, publishing and file writing after the reply.
            std::printf ("%-12s stop -> ready %8.1f ms   service work for the last render %7.1f ms   plug-in's share %7.1f ms "
                         "(%.1f ms of it after the last reply)   %d connection(s) for the take   (%d regions; \"%s\")\n",
                         streaming ? "streaming" : "whole take", o.stopToReadyMs, o.lastRenderServiceMs,
                         o.stopToReadyMs - o.lastRenderServiceMs, o.readyAfterLastReplyMs, o.connections,
                         o.clips, o.status.toRawUTF8());
        }
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchConstruction();
    benchRoundTrip (false);
    benchRoundTrip (true);
    benchStopToReady();
    return 0;
}
