// Item text rendered with its links and image references, as DOM nodes
// (never markup): web addresses become links that open in the system
// browser, and "图" with a number becomes a button that opens that image
// of the item, when the item has it.
import { openUrl } from '../ipc/bridge.js';
import { translate } from './i18n.js';
import { copyText } from './copy.js';
import { openGallery } from './lightbox.js';
import { pointToast } from './toasts.js';

// An address runs until white space or a full-width stop; an image
// reference is "图" and decimal digits.
const TOKEN = /(https?:\/\/[^\s，。、;：！？）】《」』]+)|图([0-9]+)/g;
// Punctuation that closes a sentence rather than the address.
const TRAILING = /[)\].,;:!?，。、…）】》」』]+$/;
const SCHEME = /^https?:\/\/$/;

function link(url) {
  const anchor = document.createElement('a');
  anchor.className = 'link-ref';
  anchor.href = url;
  anchor.textContent = url;
  anchor.title = translate('itemImages.linkTitle', { url });
  anchor.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    openUrl(url).catch(() => {});
  });
  anchor.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    event.stopPropagation();
    const { clientX, clientY } = event;
    copyText(url).then((copied) => {
      pointToast(clientX, clientY, translate(copied ? 'itemImages.copiedLink' : 'itemImages.copyFail'));
    });
  });
  return anchor;
}

function imageButton(images, index, itemId) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'img-ref';
  button.textContent = translate('itemImages.badge', { n: images[index].seq });
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    openGallery(images, index, itemId);
  });
  return button;
}

// The text as a fragment of text nodes, links (a.link-ref) and image
// buttons (button.img-ref); `images` is the item's [{id, seq, mime}], and
// with the item's id an opened image follows the item's images.
export function linkify(text, images = [], itemId = null) {
  const fragment = document.createDocumentFragment();
  const list = Array.isArray(images) ? images : [];
  let plain = '';
  const flush = () => {
    if (plain) fragment.append(document.createTextNode(plain));
    plain = '';
  };
  let from = 0;
  TOKEN.lastIndex = 0;
  for (let match = TOKEN.exec(text); match; match = TOKEN.exec(text)) {
    plain += text.slice(from, match.index);
    from = TOKEN.lastIndex;
    if (match[1] !== undefined) {
      const trailing = match[1].match(TRAILING);
      const url = trailing ? match[1].slice(0, -trailing[0].length) : match[1];
      if (SCHEME.test(url)) {
        // nothing of an address is left once its closing punctuation goes
        plain += match[1];
        continue;
      }
      flush();
      fragment.append(link(url));
      if (trailing) plain += trailing[0];
    } else {
      const index = list.findIndex((image) => image.seq === Number(match[2]));
      if (index < 0) {
        plain += match[0];
        continue;
      }
      flush();
      fragment.append(imageButton(list, index, itemId));
    }
  }
  plain += text.slice(from);
  flush();
  return fragment;
}
