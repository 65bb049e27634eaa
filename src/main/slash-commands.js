// The slash-command panel of the capture slip. It follows the first line of
// the text: "/" at its very start, letters, then the end of the line or a
// blank or tab. The letters pick the offered commands by prefix; running one
// rewrites the first line and hands the command its argument.
import { translate } from '/theme-mode/theme-mode.js';

const FIRST_LINE_COMMAND = /^\/([a-zA-Z]*)(?:$|[ \t])/;
// The part of the first line a command consumes: slash, letters, blanks.
const COMMAND_HEAD = /^\/[a-zA-Z]*[ \t]*/;

function firstLineOf(text) {
  const end = text.indexOf('\n');
  return end < 0 ? text : text.slice(0, end);
}

// The lower-cased letters typed after the slash, or null when the first
// line is no slash command.
export function slashPrefix(text) {
  const match = FIRST_LINE_COMMAND.exec(firstLineOf(text));
  return match ? match[1].toLowerCase() : null;
}

// The text after running a command, and the command's argument: a command
// with an argument takes the rest of the first line (trimmed) and the line
// goes; one without keeps the rest of the line.
export function rewriteForCommand(text, takesArgument) {
  const end = text.indexOf('\n');
  const first = end < 0 ? text : text.slice(0, end);
  const below = end < 0 ? '' : text.slice(end);
  const rest = first.slice(COMMAND_HEAD.exec(first)[0].length);
  if (takesArgument) {
    return { text: below.startsWith('\n') ? below.slice(1) : below, argument: rest.trim() };
  }
  return { text: rest + below, argument: '' };
}

// commands: [{ name, labelKey, hintKey, takesArgument, offered(), run(argument) }];
// afterRun() runs once a command has had its effect.
export function slashPanel({ panel, textarea, commands, afterRun }) {
  let dismissed = false;
  let offered = [];
  let highlighted = 0;

  function hide() {
    offered = [];
    panel.hidden = true;
    panel.replaceChildren();
  }

  function markHighlight() {
    panel.querySelectorAll('.cmd-row').forEach((row, i) => row.classList.toggle('hi', i === highlighted));
  }

  function rowOf(command, index) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'cmd-row';
    const name = document.createElement('span');
    name.className = 'cmd-name';
    name.textContent = '/' + command.name;
    const label = document.createElement('span');
    label.className = 'cmd-label';
    label.textContent = translate(command.labelKey);
    const hint = document.createElement('span');
    hint.className = 'cmd-hint';
    hint.textContent = translate(command.hintKey);
    row.append(name, label, hint);
    // Pressing runs the command without taking the focus from the text.
    row.addEventListener('mousedown', (event) => {
      event.preventDefault();
      run(command);
    });
    row.addEventListener('mousemove', () => {
      if (highlighted === index) return;
      highlighted = index;
      markHighlight();
    });
    return row;
  }

  function refresh() {
    const prefix = slashPrefix(textarea.value);
    if (prefix === null) {
      dismissed = false;
      highlighted = 0;
      hide();
      return;
    }
    if (dismissed) {
      hide();
      return;
    }
    offered = commands.filter((command) => command.offered() && command.name.startsWith(prefix));
    if (offered.length === 0) {
      hide();
      return;
    }
    if (highlighted >= offered.length) highlighted = 0;
    panel.replaceChildren(...offered.map(rowOf));
    markHighlight();
    panel.hidden = false;
  }

  function run(command) {
    const { text, argument } = rewriteForCommand(textarea.value, command.takesArgument);
    textarea.value = text;
    textarea.setSelectionRange(text.length, text.length);
    dismissed = false;
    refresh();
    command.run(argument);
    afterRun();
  }

  // The panel's keys while it shows rows; true when it took the key.
  function handleKey(event) {
    if (panel.hidden || offered.length === 0) return false;
    switch (event.key) {
      case 'ArrowDown':
        highlighted = (highlighted + 1) % offered.length;
        markHighlight();
        break;
      case 'ArrowUp':
        highlighted = (highlighted + offered.length - 1) % offered.length;
        markHighlight();
        break;
      case 'Enter':
      case 'Tab':
        run(offered[highlighted]);
        break;
      case 'Escape':
        dismissed = true;
        hide();
        break;
      default:
        return false;
    }
    event.preventDefault();
    return true;
  }

  return { refresh, handleKey };
}
