#pragma once

#include <QString>

// Moves a file or folder to the user's freedesktop Trash (or the Trash of the item's own
// volume), where it can be restored. Returns the item's path inside the Trash. Throws
// tolvern::Error when the item could not be moved; nothing is copied across devices. Nothing
// moves unless the user's Trash and its "files" and "info" folders are, or can be made,
// folders: the error then says which is not.
QString moveToTrash(const QString& path);
