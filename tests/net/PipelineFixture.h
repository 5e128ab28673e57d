#pragma once

#include "NetFixture.h"
#include "PerformancePlayer.h"

namespace marlune::test
{
    /** A processor and a local render service, with the helpers the pipeline
        tests share: waiting for the take, copying the regions out, and
        queueing phrase jobs as the chunker would. */
    class PipelineTest : public ServiceTest
    {
    protected:
        using Processor = MarluneInstrumentProcessor;

        explicit PipelineTest (service::RenderService::Options options = {}) : ServiceTest (std::move (options)) {}

        bool waitUntilIdle (int timeoutMs = 15000)
        {
            return eventually ([this] { auto s = processor->state.load(); return s == Processor::Idle || s == Processor::Error; }, timeoutMs);
        }

        std::vector<Processor::Region> regionsCopy()
        {
            return processor->regions.copy();
        }

        /** Queues phrase jobs directly, as the chunker would, and marks the take as ended. */
        void dispatch (std::vector<Processor::RenderJob> jobs, bool final = true)
        {
            processor->state.store (Processor::Rendering);
            const auto take = processor->getCurrentTake();
            {
                // Counted before a worker can take them, as the chunker does.
                auto phrase = take->jobsDispatched.load();
                take->jobsDispatched += (juce::int32) jobs.size();
                const juce::ScopedLock ql (processor->jobQueueMutex);
                for (auto& j : jobs)
                {
                    j.take = take;
                    j.phrase = ++phrase;
                    processor->jobQueue.push_back (std::move (j));
                }
            }
            for (size_t i = 0; i < jobs.size(); ++i)
                processor->phraseEvent.signal();
            if (final)
            {
                processor->getCurrentTake()->awaitingCompletion.store (true);
                processor->phraseEvent.signal();
            }
        }

        static Processor::RenderJob job (juce::int64 start, double duration, int pitch = 60)
        {
            Processor::RenderJob j;
            j.notes.push_back ({ 0.0, duration * 0.5, pitch, 100, start, false });
            j.mods.push_back ({ 0.0, 0.0f });
            j.startSample = start;
            j.totalDuration = duration;
            return j;
        }

        juce::File streamFile() const { return processor->getStreamTakeFile(); }

        void SetUp() override
        {
            ServiceTest::SetUp();
            streamFile().deleteRecursively();
        }
    };
}
