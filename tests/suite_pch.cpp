// The one source of the suites' precompiled header: the header is compiled
// for it and reused by every suite.
