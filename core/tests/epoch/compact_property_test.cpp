// Placeholder: filled in by the compaction tests.
