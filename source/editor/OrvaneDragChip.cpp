#include "OrvaneDragChip.h"
#include "TakeExport.h"

namespace
{
    /** A menu is placed against the screen; without one (a host with no
        display) the framework would fail to place it. */
    bool hasAScreen()
    {
        return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
    }

    bool opensExportMenu (const juce::KeyPress& key)
    {
        return (key.getKeyCode() == juce::KeyPress::F10Key && key.getModifiers().isShiftDown())
            || key == juce::KeyPress::returnKey
            || key == juce::KeyPress::spaceKey;
    }
}

OrvaneDragChip::OrvaneDragChip (MarluneInstrumentProcessor& p) : processor (p)
{
    // Reachable with Tab for its menu, but a click does not take the keys
    // away from the host (its transport shortcuts keep working).
    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (false);
}

bool OrvaneDragChip::isTakeFile (const juce::String& path)
{
    return juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

void OrvaneDragChip::setHasTake (bool nowHasTake)
{
    if (nowHasTake == hasTake)
        return;

    hasTake = nowHasTake;
    repaint();
}

void OrvaneDragChip::paint (juce::Graphics& g)
{
    const juce::Rectangle<float> r (1.5f, 1.5f, juce::jmax (0.0f, (float) getWidth() - 3.0f),
                                    juce::jmax (0.0f, (float) getHeight() - 3.0f));
    const auto corner = r.getHeight() * 0.5f;

    if (hasTake)
    {
        g.setColour (palette::sage.withAlpha ((juce::uint8) 0x1A));
        g.fillRoundedRectangle (r, corner);
    }

    juce::Path pill;
    pill.addRoundedRectangle (r, corner);

    juce::Path dashedOutline;
    const float dashLengths[] = { 4.0f, 3.0f };
    juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt)
        .createDashedStroke (dashedOutline, pill, dashLengths, juce::numElementsInArray (dashLengths));

    g.setColour (hasTake ? palette::sage.withAlpha ((juce::uint8) 0xB2) : palette::hair);
    g.fillPath (dashedOutline);

    g.setColour (hasTake ? palette::sage : palette::dim.withAlpha ((juce::uint8) 0xB2));
    g.setFont (juce::FontOptions (11.5f, juce::Font::plain));
    g.drawText (hasTake ? "drag last take" : "no take yet", getLocalBounds(), juce::Justification::centred, true);
}

void OrvaneDragChip::mouseDown (const juce::MouseEvent& e)
{
    dragStarted = false;

    // A right-click opens the menu; that press starts no drag.
    if (e.mods.isPopupMenu())
    {
        dragStarted = true;
        showExportMenu();
    }
}

void OrvaneDragChip::mouseDrag (const juce::MouseEvent&)
{
    if (! hasTake || dragStarted)
        return;

    // The file may have gone since the last refresh.
    const auto path = processor.getLastTakeFile();
    if (! isTakeFile (path))
        return;

    dragStarted = true;
    startExternalDrag (juce::StringArray (path), this);
}

bool OrvaneDragChip::keyPressed (const juce::KeyPress& key)
{
    return opensExportMenu (key) && showExportMenu();
}

//==============================================================================
bool OrvaneDragChip::showExportMenu()
{
    const auto path = processor.getLastTakeFile();
    if (! hasTake || ! isTakeFile (path) || ! hasAScreen())
        return false;

    juce::PopupMenu menu;
    menu.setLookAndFeel (&getLookAndFeel());
    menu.addItem (copyPathItem, "Copy file path");
    menu.addItem (showFolderItem, "Show in file manager");
    menu.addItem (saveCopyItem, "Save a copy as...");

    // Drawn inside the plug-in's window rather than as a window of its own:
    // Linux hosts differ in how they treat extra top-level windows of a plug-in.
    const auto options = juce::PopupMenu::Options()
                             .withTargetComponent (this)
                             .withParentComponent (getTopLevelComponent());

    // The menu acts on the take it was opened for, even if a newer one arrives meanwhile.
    menu.showMenuAsync (options, [safeThis = juce::Component::SafePointer<OrvaneDragChip> (this),
                                  take = juce::File (path)] (int item)
    {
        if (safeThis != nullptr)
            safeThis->exportTake (item, take);
    });
    return true;
}

void OrvaneDragChip::exportTake (int item, const juce::File& take)
{
    switch (item)
    {
        case copyPathItem:   copyTakePath (take);   break;
        case showFolderItem: showTakeFolder (take); break;
        case saveCopyItem:   saveCopyOfTake (take); break;
        default:             break;   // dismissed
    }
}

void OrvaneDragChip::copyTakePath (const juce::File& take)
{
    copyToClipboard (take.getFullPathName());
    processor.setStatus ("Take file path copied to the clipboard.");
}

void OrvaneDragChip::showTakeFolder (const juce::File& take)
{
    const auto folder = take.getParentDirectory();
    if (! folder.isDirectory())
        processor.setStatus ("Error: the take's folder " + folder.getFullPathName() + " is gone.");
    else if (! openFolder (folder))
        processor.setStatus ("Error: no file manager could be started for " + folder.getFullPathName() + ".");
}

void OrvaneDragChip::saveCopyOfTake (const juce::File& take)
{
    const auto suggestion = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile (take.getFileName());

    chooseCopyTarget (suggestion, [safeThis = juce::Component::SafePointer<OrvaneDragChip> (this), take] (const juce::File& chosen)
    {
        if (safeThis == nullptr || chosen == juce::File())
            return;   // closed, or cancelled

        const auto target = marlune::withWavExtension (chosen);
        if (! target.existsAsFile() || target == take)
        {
            safeThis->saveCopyTo (take, target);
            return;
        }

        safeThis->confirmReplace (target, [safeThis, take, target] (bool replace)
        {
            if (safeThis == nullptr)
                return;
            if (replace)
                safeThis->saveCopyTo (take, target);
            else
                safeThis->processor.setStatus ("Not saved: " + target.getFileName() + " was left as it was.");
        });
    });
}

void OrvaneDragChip::saveCopyTo (const juce::File& take, const juce::File& target)
{
    // A long take to a slow disk takes a while: the copy is made off the
    // message thread, and the status line says so until it is done.
    processor.setStatus ("Saving a copy of the take as " + target.getFullPathName() + "...");
    processor.tasks.launch ("marlune-save-copy", [&owner = processor, take, target] (marlune::TaskPool::Task&)
    {
        const auto result = marlune::copyTake (take, target);
        owner.setStatus (result.wasOk() ? "Saved a copy of the take as " + target.getFullPathName() + "."
                                        : "Error: the copy was not saved - " + result.getErrorMessage() + ".");
    });
}

void OrvaneDragChip::chooseWithFileChooser (const juce::File& suggestion, std::function<void (const juce::File&)> onChosen)
{
    // Replacing a file is asked by confirmReplace, so the chooser is not told to warn as well.
    fileChooser = std::make_unique<juce::FileChooser> ("Save a copy of the take", suggestion, "*.wav");
    fileChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                              [onChosen = std::move (onChosen)] (const juce::FileChooser& chooser)
                              {
                                  onChosen (chooser.getResult());
                              });
}

void OrvaneDragChip::askWithAlertWindow (const juce::File& existing, std::function<void (bool)> onAnswer)
{
    juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::QuestionIcon,
                                        "Replace " + existing.getFileName() + "?",
                                        "A file of that name is already in " + existing.getParentDirectory().getFullPathName()
                                            + ". Replacing it overwrites what it holds.",
                                        "Replace", "Cancel", this,
                                        juce::ModalCallbackFunction::create ([onAnswer = std::move (onAnswer)] (int result)
                                                                             {
                                                                                 onAnswer (result == 1);
                                                                             }));
}
