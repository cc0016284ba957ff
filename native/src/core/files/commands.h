// The commands that go through the desktop's file dialogs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_services.h"
#include "commands.h"

namespace lumaro {

// Asks where to save through the save dialog (which confirms replacing a
// file) and writes the text there whole or not at all. Succeeds with the
// saved path, or with "" when the user cancelled.
CommandResult<std::string> handle(AppServices& app, SaveTextFileRequest request);

// Asks for audio or video files through the open dialog, several at once.
// Succeeds with their paths, none when the user cancelled.
CommandResult<PathList> handle(AppServices& app, ChooseAudioFilesRequest request);

// Asks for one Whisper checkpoint (.pt) to add to the model folder. Succeeds
// with its path, or with "" when the user cancelled.
CommandResult<std::string> handle(AppServices& app, ChooseModelFileRequest request);

// The files opened with the app from outside the page before it listened;
// later ones reach the page as open-files events.
CommandResult<PathList> handle(AppServices& app, TakeOpenedFilesRequest request);

// The open dialog's file types: audio and video first, then all files.
std::vector<FileFilter> audio_file_filters();

// The page's suggestion reduced to a bare file name the dialog can show:
// folders and control characters dropped, "untitled.txt" when nothing is left.
std::string save_dialog_name(std::string_view suggested);

}  // namespace lumaro
