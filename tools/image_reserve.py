"""The reserved buffer of the protected-mode image: the one formula of
reserve_bytes, which mkimage writes into the boot header and the image checker
recomputes.

The loader reserves [output, output + reserve_bytes) from the aligned load
address and copies the image to its top: copy = output + reserve_bytes -
image_end. reserve_bytes is the least multiple of 64 KiB that satisfies all of:
- in-place decompression: the copy's frame ends at least the decompression
  margin above the end of the decompressed data,
    copy + payload_start + frame_bytes >= output + decompressed_bytes + margin;
- the kernel's region ends below the copy's code, which runs while the
  segments are placed and zeroed: output + kernel_region_bytes <= copy + payload_end
  (the code starts where the payload ends);
- the buffer holds the image: reserve_bytes >= image_end.
The payload values come from the payload tool's constants (payload.env), the
image values from the link (payload_start, payload_end, image_end symbols)."""

RESERVE_ALIGNMENT = 0x10000


def reserve_terms(decompressed_bytes, decompression_margin, frame_bytes, kernel_region_bytes,
                  payload_start, payload_end, image_end):
    """The three lower bounds of reserve_bytes, by name."""
    return {
        "in-place decompression margin":
            decompressed_bytes + decompression_margin + image_end - payload_start - frame_bytes,
        "kernel region below the copy's code": kernel_region_bytes + image_end - payload_end,
        "image extent": image_end,
    }


def reserve_bytes(**values):
    bound = max(reserve_terms(**values).values())
    return (bound + RESERVE_ALIGNMENT - 1) // RESERVE_ALIGNMENT * RESERVE_ALIGNMENT


def reserve_inputs(env, sym):
    """The formula's arguments from payload.env values and the link's symbols."""
    return {
        "decompressed_bytes": env["decompressed_bytes"],
        "decompression_margin": env["decompression_margin"],
        "frame_bytes": env["frame_bytes"],
        "kernel_region_bytes": env["kernel_region_bytes"],
        "payload_start": sym["payload_start"],
        "payload_end": sym["payload_end"],
        "image_end": sym["image_end"],
    }
