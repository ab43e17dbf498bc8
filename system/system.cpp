// Drives, mounts and privileges.
