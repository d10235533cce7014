// Filled in as the program is built up.
