// Defines one zero-initialised global int, giving this otherwise empty translation unit a symbol.
int qv_pch_anchor;
