// Placeholder until this subsystem has sources of its own.
