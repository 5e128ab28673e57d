#pragma once

// Every phrase report the processor's workers give, with a copy of the job
// each was for; filled from the worker threads, read from the test's.

#include "InstrumentProcessor.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace marlune::test
{
    class PhraseReportLog
    {
    public:
        using Processor = MarluneInstrumentProcessor;

        struct Entry
        {
            Processor::PhraseReport report;   // its job pointer cleared: the job is below
            Processor::RenderJob job;         // without its take, so the log keeps no take alive
        };

        void attach (Processor& p)
        {
            p.onPhraseFinished = [this] (const Processor::PhraseReport& r)
            {
                Entry e { r, {} };
                if (r.job != nullptr)
                {
                    e.job = *r.job;
                    e.job.take = nullptr;
                }
                e.report.job = nullptr;

                const std::lock_guard<std::mutex> lock (mutex);
                entries.push_back (std::move (e));
            };
        }

        std::vector<Entry> all() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return entries;
        }

        size_t size() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return entries.size();
        }

        void clear()
        {
            const std::lock_guard<std::mutex> lock (mutex);
            entries.clear();
        }

        /** The jobs in order of their start, once there are at least that
            many or ten seconds have passed. */
        std::vector<Processor::RenderJob> jobsByStart (int count) const
        {
            for (int i = 0; i < 2000 && (int) size() < count; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));

            std::vector<Processor::RenderJob> jobs;
            for (const auto& e : all())
                jobs.push_back (e.job);
            std::sort (jobs.begin(), jobs.end(), [] (const auto& a, const auto& b) { return a.startSample < b.startSample; });
            return jobs;
        }

    private:
        mutable std::mutex mutex;
        std::vector<Entry> entries;
    };
}
