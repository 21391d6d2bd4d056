// The person's picture: the chosen image cut to its centre square, scaled
// and encoded as PNG, in base64 without a "data:" prefix.
export async function squarePng(file: Blob, size: number): Promise<string> {
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode().catch(() => {
      throw new Error("The picture could not be read.");
    });
    const side = Math.min(img.naturalWidth, img.naturalHeight);
    if (!side) throw new Error("The picture could not be read.");
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = size;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("The picture could not be read.");
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(img, (img.naturalWidth - side) / 2, (img.naturalHeight - side) / 2, side, side, 0, 0, size, size);
    return canvas.toDataURL("image/png").replace(/^data:image\/png;base64,/, "");
  } finally {
    URL.revokeObjectURL(url);
  }
}
