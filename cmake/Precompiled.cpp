// The one source of each target that holds a shared precompiled header (see quillomar_pch_holder).
