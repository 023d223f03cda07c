// The program keeps no state between runs: nothing Qt would save for it
// reaches the user's settings.
#pragma once

namespace filecrypt {

// Points the user's settings of every Qt format at a place that can never be
// made, so that what Qt's own widgets save (the file dialog's history,
// last folder, sidebar and view) is neither written nor read back. Call
// before the application object exists.
void keep_no_settings();

}  // namespace filecrypt
