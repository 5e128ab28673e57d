// marlune-snapshots [--out DIR]
//
// Paints every face of the editor into PNG files without opening a window.
// The processor is put into each state by hand; nothing reaches the network.

#include "OrvaneEditor.h"

#include <functional>
#include <iostream>

namespace
{
    using Processor = MarluneInstrumentProcessor;

    // One PNG to produce: its file name, a step that puts a fresh processor (and a scratch file)
    // into a state, and an optional step run on the built editor; an empty showExtra means none.
    struct Face
    {
        const char* fileName;
        std::function<void (Processor&, juce::File& scratch)> prepare;
        std::function<bool (MarluneOrvaneEditor&)> showExtra;   // false: the face cannot be shown
    };

    void signIn (Processor& p)
    {
        const juce::ScopedLock sl (p.accountLock);
        p.accessToken = "snapshot-token";
        p.refreshToken = "snapshot-refresh";
        p.accountEmail = "player@example.com";
    }

    void giveLibrary (Processor& p)
    {
        {
            const juce::ScopedLock sl (p.libraryLock);
            p.library = { { "nylon-guitar", "Nylon Guitar", "Warm classical strings" },
                          { "cello", "Cello", "Bowed, close-miked" },
                          { "flute", "Flute", "" } };
            p.selectedPmi = "nylon-guitar";
        }
        // Bumped after the lock is released, once the new library and the selection are both in
        // place.
        ++p.libraryVersion;
    }

    void giveTakes (Processor& p, int count)
    {
        // For count 3 the regions start at samples 0, 48000 and 96000, each holding a one-channel,
        // 64-sample buffer.
        for (int i = 0; i < count; ++i)
            p.regions.insert ({ 48000 * i, juce::AudioBuffer<float> (1, 64) });
    }

    void inState (Processor& p, Processor::State s, const juce::String& status)
    {
        p.state.store (s);
        p.setStatus (status);
    }

    void instrumentFace (Processor& p, Processor::State s, const juce::String& status)
    {
        signIn (p);
        giveLibrary (p);
        inState (p, s, status);
    }

    void idleWithTakes (Processor& p, juce::File& scratch)
    {
        instrumentFace (p, Processor::Idle, "Take ready (3 total) - press play to hear it in place.");
        giveTakes (p, 3);
        // Gives the scratch file some content before its path is stored as the last take, under
        // the mutex guarding that field.
        scratch.replaceWithText ("RIFF");
        const juce::ScopedLock sl (p.lastTakeFileMutex);
        p.lastTakeFile = scratch.getFullPathName();
    }

    juce::Component* childWithId (juce::Component& parent, const juce::String& id)
    {
        for (auto* child : parent.getChildren())
            if (child->getComponentID() == id)
                return child;
        return nullptr;
    }

    /** The drag chip's export menu, open over the chip with its first entry lit. */
    bool openChipMenu (MarluneOrvaneEditor& editor)
    {
        // Only direct children of the instrument panel are searched, by component ID; a missing
        // chip and a menu that would not open are both reported as the same failure.
        auto* chip = dynamic_cast<OrvaneDragChip*> (childWithId (*editor.getInstrumentPanel(), "chip"));
        if (chip == nullptr || ! chip->showExportMenu())
        {
            std::cerr << "the chip's menu is placed against a screen: run under xvfb-run" << std::endl;
            return false;
        }
        // The open menu is found by name among the editor's direct children; one down-arrow press
        // highlights its first entry.
        for (auto* child : editor.getChildren())
            if (child->getName() == "menu")
                child->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
        return true;
    }

    std::vector<Face> faces()
    {
        // Faces are written in this order; the first has an empty prepare step, so it shows a
        // processor exactly as constructed, and the chip-menu face reuses the idle-with-takes
        // state with the menu opened on top.
        return {
            { "signed-out.png", [] (Processor&, juce::File&) {}, {} },
            { "signed-in-empty-library.png", [] (Processor& p, juce::File&) { signIn (p); }, {} },
            { "panel-idle-no-takes.png",
              [] (Processor& p, juce::File&) { instrumentFace (p, Processor::Idle, "Idle - arm, then play a segment to capture."); }, {} },
            { "panel-armed.png",
              [] (Processor& p, juce::File&) { instrumentFace (p, Processor::Armed, "Armed - play through the segment to capture."); }, {} },
            { "panel-capturing.png",
              [] (Processor& p, juce::File&) { instrumentFace (p, Processor::Capturing, "Capturing..."); p.outputLevel = 0.2f; }, {} },
            { "panel-rendering.png",
              [] (Processor& p, juce::File&) { instrumentFace (p, Processor::Rendering, "Rendering phrase 2 of 3..."); giveTakes (p, 1); }, {} },
            { "panel-idle-with-takes.png", idleWithTakes, {} },
            { "drag-chip-menu.png", idleWithTakes, openChipMenu },
            { "tooltip.png",
              [] (Processor& p, juce::File&) { instrumentFace (p, Processor::Idle, "Idle - arm, then play a segment to capture."); },
              [] (MarluneOrvaneEditor& editor)
              {
                  auto* panel = editor.getInstrumentPanel();
                  for (auto* child : panel->getChildren())
                      if (child->getComponentID() == "vibratoSlider")
                      {
                          // A reference dynamic_cast throws std::bad_cast if a child with this ID
                          // is not a Slider.
                          auto& knob = dynamic_cast<juce::Slider&> (*child);
                          auto& tips = editor.getTooltipWindow();
                          tips.getTipFor (knob);
                          tips.displayTip (knob.localPointToGlobal (juce::Point<int> (36, 40)), knob.getTooltip());
                      }
                  // Returns true even when no vibratoSlider is found, so the face is still
                  // written, just without a tip.
                  return true;
              } },
        };
    }

    juce::File outputDirectory (const juce::StringArray& args)
    {
        const auto flag = args.indexOf ("--out");
        // The value after --out is taken relative to the working directory; with no flag, or a
        // flag as the last argument, the built-in default folder is used.
        if (flag >= 0 && flag + 1 < args.size())
            return juce::File::getCurrentWorkingDirectory().getChildFile (args[flag + 1]);

        return juce::File (MARLUNE_SNAPSHOTS_DEFAULT_DIR);
    }

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        // juce::FileOutputStream appends to an existing file, so without this delete a rerun would
        // leave the old PNG's bytes ahead of the new ones.
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    }

    bool renderFace (const Face& face, const juce::File& dir)
    {
        // Each face gets its own scratch file and processor, so no state carries from one face
        // into the next.
        juce::TemporaryFile take (".wav");
        auto scratch = take.getFile();

        Processor processor;
        // Points the processor at a loopback address.
        processor.setBackendUrl ("http://127.0.0.1:9");
        face.prepare (processor, scratch);

        std::unique_ptr<MarluneOrvaneEditor> editor (dynamic_cast<MarluneOrvaneEditor*> (processor.createEditor()));
        // A few polls, so the string has moved off its resting shape.
        for (int i = 0; i < 12; ++i)
            editor->timerCallback();

        const auto file = dir.getChildFile (face.fileName);
        // A showExtra that returns false skips the PNG, and the face is reported as FAILED.
        const auto shown = face.showExtra == nullptr || face.showExtra (*editor);
        const auto ok = shown && writePng (editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f), file);
        std::cout << (ok ? "wrote " : "FAILED ") << file.getFullPathName() << std::endl;

        // An open menu lives inside the editor; it goes first.
        juce::PopupMenu::dismissAllActiveMenus();
        // Lets the messages posted by the dismissal run before the editor that hosted the menu is
        // destroyed.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        editor.reset();
        // Regions are cleared only after the editor is gone.
        processor.clearRegions();
        return ok;
    }
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceGui;

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);

    const auto dir = outputDirectory (args);
    if (! dir.createDirectory())
    {
        std::cerr << "cannot create " << dir.getFullPathName() << std::endl;
        return 1;
    }

    bool allWritten = true;
    for (const auto& face : faces())
        allWritten = renderFace (face, dir) && allWritten;

    return allWritten ? 0 : 1;
}
