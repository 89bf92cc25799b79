#pragma once

class SupportFolderLock;

// Tells the user, in a dialog and on standard error, why this start may not go on (another
// Morvane owns the support folder, or its lock cannot be taken). True when it may go on.
bool admitOnlyInstance(const SupportFolderLock& lock);
