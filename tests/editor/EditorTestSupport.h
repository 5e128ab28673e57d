/*
 * Shared fixture and helpers for the editor and panel tests. EditorFixture gives each test a new
 * processor and writes its account, library, selection, regions and take path directly under the
 * processor's locks. The free helpers find children by component ID, snapshot components, compare
 * colours by their largest channel difference, and build mouse events so tests can call mouse
 * handlers directly.
 */
#pragma once

#include "OrvaneEditor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace marlune::editortest
{
    using Processor = MarluneInstrumentProcessor;

    /** A processor that is never signed in over the network: the address is a
        closed loopback port, and tokens and the library are set by hand. */
    class EditorFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            processor = std::make_unique<Processor>();
            processor->setBackendUrl ("http://127.0.0.1:9");
        }

        void TearDown() override { processor.reset(); }

        /* An empty token signs out, clearing refresh token and email with it; any other token
           comes with a fixed refresh token and email. */
        void giveToken (const juce::String& token = "access-token")
        {
            const juce::ScopedLock sl (processor->accountLock);
            processor->accessToken = token;
            processor->refreshToken = token.isEmpty() ? juce::String() : juce::String ("refresh-token");
            processor->accountEmail = token.isEmpty() ? juce::String() : juce::String ("player@example.com");
        }

        void giveLibrary (std::vector<Processor::PmiInfo> entries)
        {
            {
                const juce::ScopedLock sl (processor->libraryLock);
                processor->library = std::move (entries);
            }
            /* The version is bumped only after the library is stored and the lock released, so
               whoever sees the new version finds the new library already in place. */
            ++processor->libraryVersion;
        }

        static std::vector<Processor::PmiInfo> threeInstruments()
        {
            /* Slug, display name and description; this order puts nylon-guitar at row 0, cello at
               row 1 and flute at row 2 of the rail. */
            return { { "nylon-guitar", "Nylon Guitar", "Warm classical strings" },
                     { "cello", "Cello", "Bowed, close-miked" },
                     { "flute", "Flute", "" } };
        }

        void select (const juce::String& slug)
        {
            const juce::ScopedLock sl (processor->libraryLock);
            /* Sets the slug without checking the library and without bumping libraryVersion, so a
               slug absent from the library can be selected. */
            processor->selectedPmi = slug;
        }

        void giveRegions (int count)
        {
            std::vector<Processor::Region> regions;
            for (int i = 0; i < count; ++i)
            {
                Processor::Region r;
                /* Region i starts at 48000 * i and holds 64 silent samples on one channel; a count
                   of zero leaves no regions. */
                r.startSample = 48000 * i;
                r.audio.setSize (1, 64);
                r.audio.clear();
                regions.push_back (std::move (r));
            }
            processor->regions.replaceWith (std::move (regions));
        }

        void giveTakeFile (const juce::String& path)
        {
            const juce::ScopedLock sl (processor->lastTakeFileMutex);
            processor->lastTakeFile = path;
        }

        std::unique_ptr<Processor> processor;
    };

    /** A temporary WAV-named file that exists for the test's lifetime. */
    struct TakeFile
    {
        /* Members initialise in declaration order, so temp exists before file takes its path; the
           body then writes content so the file exists on disk. */
        TakeFile() { file.replaceWithText ("RIFF"); }
        juce::TemporaryFile temp { ".wav" };
        juce::File file { temp.getFile() };
    };

    template <typename ComponentType>
    ComponentType* findById (juce::Component& root, const juce::String& id)
    {
        /* Depth-first, each child before its own children; the first ID match ends the search, and
           if that match is not a ComponentType the result is null. */
        for (auto* child : root.getChildren())
        {
            if (child->getComponentID() == id)
                return dynamic_cast<ComponentType*> (child);
            if (auto* found = findById<ComponentType> (*child, id))
                return found;
        }
        return nullptr;
    }

    template <typename ComponentType>
    ComponentType& childById (juce::Component& root, const juce::String& id)
    {
        auto* c = findById<ComponentType> (root, id);
        if (c == nullptr)
            throw std::runtime_error (("no child " + id).toStdString());
        return *c;
    }

    inline juce::Image snapshotOf (juce::Component& c)
    {
        /* Includes children and renders at scale 1, so image pixels line up with component
           coordinates. */
        return c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    }

    /** Paints with the given routine onto an opaque background. */
    template <typename Painter>
    juce::Image drawn (int w, int h, juce::Colour background, Painter&& paint)
    {
        juce::Image image (juce::Image::ARGB, w, h, true);
        juce::Graphics g (image);
        g.fillAll (background);
        paint (g);
        return image;
    }

    inline int colourDistance (juce::Colour a, juce::Colour b)
    {
        /* The largest of the three channel differences, 0 to 255, ignoring alpha: (10, 20, 30)
           against (13, 10, 30) gives 10. */
        return juce::jmax (std::abs ((int) a.getRed() - (int) b.getRed()),
                           std::abs ((int) a.getGreen() - (int) b.getGreen()),
                           std::abs ((int) a.getBlue() - (int) b.getBlue()));
    }

    MATCHER_P2 (NearColour, expected, tolerance, "")
    {
        const auto d = colourDistance (arg, expected);
        *result_listener << "is " << arg.toDisplayString (true).toStdString()
                         << ", expected " << expected.toDisplayString (true).toStdString() << " (distance " << d << ")";
        return d <= tolerance;
    }

    /** The pixel of an area that stands out most from the background: a glyph stem or a stroke. */
    inline juce::Colour mostDistinctPixel (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
    {
        juce::Colour best = background;
        int bestDistance = -1;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                /* Weighting by alpha lets a faint pixel lose to an opaque one: distance 40 at
                   alpha 50 scores 2000, below distance 10 at alpha 255 with 2550. */
                const auto d = colourDistance (c, background) * c.getAlpha();
                /* Strictly greater keeps the first of equal scores in row order; starting at -1
                   accepts the first pixel, and an empty area returns the background. */
                if (d > bestDistance)
                {
                    bestDistance = d;
                    best = c;
                }
            }
        return best;
    }

    inline bool imagesEqual (const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                    return false;
        return true;
    }

    inline juce::MouseEvent mouseEventAt (juce::Component& c, juce::Point<float> position, juce::Point<float> downAt)
    {
        const auto now = juce::Time::getCurrentTime();
        /* Left button held, event and originating component both c, click count 1, and counted as
           dragged whenever position differs from downAt. */
        return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), position,
                                 juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                                 juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                 juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY,
                                 &c, &c, now, downAt, now, 1, position != downAt);
    }

    inline juce::MouseEvent mouseEventAt (juce::Component& c, juce::Point<float> position)
    {
        return mouseEventAt (c, position, position);
    }

    /** A press and release at the component's centre, as a user's click. */
    inline void click (juce::Component& c)
    {
        /* Calls the handlers directly, so no window, hit test or desktop is involved. */
        const auto centre = c.getLocalBounds().getCentre().toFloat();
        c.mouseDown (mouseEventAt (c, centre));
        c.mouseUp (mouseEventAt (c, centre));
    }
}
