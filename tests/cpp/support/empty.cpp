// Keeps the support library non-empty when a suite has no shared helpers.
