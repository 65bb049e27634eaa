// Placeholder: filled in by the image blob transfer tests.
