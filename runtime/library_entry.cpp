// The shared library itself: its contents come from tavo_core, linked whole. Load-time
// work (process attach) is added here as the fronts that need it are built.
