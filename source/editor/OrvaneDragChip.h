#pragma once

#include "InstrumentProcessor.h"
#include "OrvaneLNF.h"

#include <functional>

/** The pill that hands the last take file to the system's drag-and-drop.
    Many Linux hosts do not carry a drag out of a plug-in window, so while
    there is a take the chip also has a menu (right-click, or Shift+F10,
    Return or Space when it has keyboard focus) that copies the take's path,
    shows its folder or saves a copy elsewhere. */
class OrvaneDragChip : public juce::Component
{
public:
    explicit OrvaneDragChip (MarluneInstrumentProcessor&);

    /** True when path names an existing file (not a directory). */
    static bool isTakeFile (const juce::String& path);

    /** Switches between the take and no-take faces; repaints only on a change. */
    void setHasTake (bool nowHasTake);
    bool getHasTake() const noexcept { return hasTake; }

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    bool keyPressed (const juce::KeyPress&) override;

    /** The export menu's entries, as their menu item ids. */
    enum ExportItem { copyPathItem = 1, showFolderItem, saveCopyItem };

    /** Opens the export menu for the current take, inside the plug-in's window.
        Without a take (or when its file has gone) nothing opens and this
        returns false. */
    bool showExportMenu();

    //==============================================================================
    // Seams: each reaches the desktop, which tests and headless tools do not have.

    /** Starts the external drag. */
    std::function<void (const juce::StringArray& files, juce::Component* source)> startExternalDrag =
        [] (const juce::StringArray& files, juce::Component* source)
        {
            // Offered for copying only: the take stays where the plug-in wrote it.
            juce::DragAndDropContainer::performExternalDragDropOfFiles (files, false, source);
        };

    /** Puts text on the system clipboard. */
    std::function<void (const juce::String& text)> copyToClipboard =
        [] (const juce::String& text) { juce::SystemClipboard::copyTextToClipboard (text); };

    /** Opens a folder in the file manager; false when nothing could be started. */
    std::function<bool (const juce::File& folder)> openFolder =
        [] (const juce::File& folder) { return folder.startAsProcess(); };

    /** Asks where to save a copy, starting from the suggestion, and later calls
        back with the choice (an empty file when the user cancelled). */
    std::function<void (const juce::File& suggestion, std::function<void (const juce::File& chosen)> onChosen)>
        chooseCopyTarget = [this] (const juce::File& suggestion, std::function<void (const juce::File&)> onChosen)
        {
            chooseWithFileChooser (suggestion, std::move (onChosen));
        };

    /** Asks whether an existing file may be replaced, and later calls back with the answer. */
    std::function<void (const juce::File& existing, std::function<void (bool replace)> onAnswer)>
        confirmReplace = [this] (const juce::File& existing, std::function<void (bool)> onAnswer)
        {
            askWithAlertWindow (existing, std::move (onAnswer));
        };

private:
    void exportTake (int item, const juce::File& take);
    void copyTakePath (const juce::File& take);
    void showTakeFolder (const juce::File& take);
    void saveCopyOfTake (const juce::File& take);
    void saveCopyTo (const juce::File& take, const juce::File& target);
    void chooseWithFileChooser (const juce::File& suggestion, std::function<void (const juce::File&)> onChosen);
    void askWithAlertWindow (const juce::File& existing, std::function<void (bool)> onAnswer);

    MarluneInstrumentProcessor& processor;
    bool hasTake = false;
    bool dragStarted = false;
    std::unique_ptr<juce::FileChooser> fileChooser;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OrvaneDragChip)
};
