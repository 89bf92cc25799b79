#pragma once

class SupportFolderLock;

// Tells the user, on standard error and in a dialog, why this start may not go on (another
// Morvane owns the support folder, or its lock cannot be taken). True when it may go on.
// Without a visible screen (the offscreen or minimal platform) there is no dialog.
bool admitOnlyInstance(const SupportFolderLock& lock);
