// The pairing QR code: the JSON text a phone reads ({"quorvel": "pair",
// "v": 1, "server", "code"}, keys in this order), encoded at the lowest
// error-correction level that fits and raised while the version allows,
// drawn as one SVG path of square modules with a quiet zone of 2 modules.
import { encode } from '/vendor/uqr/uqr.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const QUIET_ZONE = 2;

export function pairPayload(server, code) {
  return JSON.stringify({ quorvel: 'pair', v: 1, server, code });
}

// An <svg> of the code of `text`, one unit a module; the box around it
// gives it its size.
export function qrSvg(text) {
  const { size, data } = encode(text, { ecc: 'L', boostEcc: true, border: QUIET_ZONE });
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('role', 'img');
  const ground = document.createElementNS(SVG_NS, 'rect');
  ground.setAttribute('width', String(size));
  ground.setAttribute('height', String(size));
  ground.setAttribute('fill', '#ffffff');
  const steps = [];
  data.forEach((row, y) => {
    row.forEach((dark, x) => {
      if (dark) steps.push(`M${x} ${y}h1v1h-1z`);
    });
  });
  const modules = document.createElementNS(SVG_NS, 'path');
  modules.setAttribute('d', steps.join(''));
  modules.setAttribute('fill', '#000000');
  svg.append(ground, modules);
  return svg;
}
