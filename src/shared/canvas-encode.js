// Canvas steps shared by the image code: decoding into an element,
// drawing, and encoding to PNG or JPEG. Failures reject with the page's
// own sentences (plain strings, like the back end's errors), so a caller
// can show them as they are.

export const NO_2D_CONTEXT = 'canvas 2d 上下文不可用';
export const ENCODE_FAILED = '图片编码失败';
export const DECODE_FAILED = '图片解码失败';

// A canvas of that size and its 2D context; rejects without a context.
export function canvas2d(width, height) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  if (!context) throw NO_2D_CONTEXT;
  return { canvas, context };
}

// The canvas encoded as a Blob of `type`; rejects when the engine gives none.
export function canvasToBlob(canvas, type, quality) {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => (blob ? resolve(blob) : reject(ENCODE_FAILED)), type, quality);
  });
}

// A decoded image element for the URL; rejects when it does not decode or
// has no width.
export async function decodeUrl(url) {
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
  } catch (e) {
    throw DECODE_FAILED;
  }
  if (!image.naturalWidth || !image.naturalHeight) throw DECODE_FAILED;
  return image;
}

// The same for a Blob; the object URL lives only while decoding.
export async function decodeBlob(blob) {
  const url = URL.createObjectURL(blob);
  try {
    return await decodeUrl(url);
  } finally {
    URL.revokeObjectURL(url);
  }
}

// RGBA bytes of width × height as a PNG Blob.
export async function rgbaToPng(width, height, rgba) {
  const { canvas, context } = canvas2d(width, height);
  const pixels = new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.byteLength);
  context.putImageData(new ImageData(pixels, width, height), 0, 0);
  return canvasToBlob(canvas, 'image/png');
}
