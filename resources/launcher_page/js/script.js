/* Small utilities of the launcher page: texts and languages, string formatting, sizes,
 * micro-templates, prototype inheritance, drop-down menus and the CSRF header.
 * Loadable in Node as well (no browser object is touched at load time there). */

// ---- languages -----------------------------------------------------------------------------

var LANG_KEY = 'LAUNCHER_LANG';

function storageGet(key) {
  try {
    return typeof localStorage !== 'undefined' ? localStorage.getItem(key) : null;
  } catch (e) {
    return null;
  }
}

function getLang() {
  return storageGet(LANG_KEY) || 'ru';
}

function setLang(lang) {
  localStorage.setItem(LANG_KEY, lang);
}

// The Russian text as written, or its entry in the current language's table.
function __(text) {
  var table = typeof I18N !== 'undefined' ? I18N : (typeof globalThis !== 'undefined' ? globalThis.I18N : undefined);
  var lang = getLang();
  if (!table || !Object.prototype.hasOwnProperty.call(table, lang)) return text;
  var entries = table[lang];
  return Object.prototype.hasOwnProperty.call(entries, text) ? entries[text] : text;
}

// ---- texts ---------------------------------------------------------------------------------

// "{0} of {1}".format(a, b): each numbered placeholder whose argument is given is replaced.
String.prototype.format = function () {
  var args = arguments;
  return this.replace(/\{(\d+)\}/g, function (match, n) {
    return typeof args[n] !== 'undefined' ? String(args[n]) : match;
  });
};

// Text from outside the launcher (torrents, peers, errors) made safe to put into markup.
function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}

// A value from outside as markup text; a missing value is no text.
function htmlText(value) {
  return value === undefined || value === null ? '' : escapeHtml(value);
}

// An address from outside that may go into a link or a picture: only http and https, else ''.
function webAddress(value) {
  if (typeof value !== 'string') return '';
  var text = value.trim();
  return /^https?:\/\/[^\s]/i.test(text) ? text : '';
}

// Decimal size units, translated.
function formatSizeUnits(bytes) {
  if (bytes >= 1000000000) return (bytes / 1000000000).toFixed(2) + __(' ГБ');
  if (bytes >= 1000000) return (bytes / 1000000) + __(' МБ');
  if (bytes >= 1000) return (bytes / 1000) + __(' КБ');
  if (bytes >= 1) return bytes + __(' байт');
  return '0 байт';
}

// A disk size for the player, in decimal units with three significant digits at most.
function formatSpace(bytes) {
  var units = [[1e12, ' ТБ'], [1e9, ' ГБ'], [1e6, ' МБ'], [1e3, ' КБ']];
  for (var i = 0; i < units.length; i++) {
    if (bytes >= units[i][0]) {
      var v = bytes / units[i][0];
      var text = v >= 100 ? String(Math.round(v)) : String(parseFloat(v.toFixed(v >= 10 ? 1 : 2)));
      return text + __(units[i][1]);
    }
  }
  return Math.max(0, Math.floor(bytes || 0)) + __(' байт');
}

// ---- micro-templates -----------------------------------------------------------------------

var tmplCache = {};

// A template is the inner text of the element with the given id, or the given text itself.
// "<%= expr %>" inserts the value, "<% code %>" runs; the data's members are in scope.
function tmpl(str, data) {
  var fn;
  if (/^[\w-]+$/.test(str)) {
    fn = tmplCache[str];
    if (!fn) {
      fn = tmplCache[str] = tmplCompile(document.getElementById(str).innerHTML);
    }
  } else {
    fn = tmplCompile(str);
  }
  return data ? fn(data) : fn;
}

function tmplCompile(text) {
  var source = 'var p=[];with(obj){';
  var rest = text.replace(/[\r\t\n]/g, ' ');
  for (;;) {
    var open = rest.indexOf('<%');
    var close = open < 0 ? -1 : rest.indexOf('%>', open + 2);
    if (close < 0) {
      source += 'p.push(' + JSON.stringify(rest) + ');';
      break;
    }
    source += 'p.push(' + JSON.stringify(rest.slice(0, open)) + ');';
    var code = rest.slice(open + 2, close);
    source += code.charAt(0) === '=' ? 'p.push(' + code.slice(1) + ');' : code + '\n';
    rest = rest.slice(close + 2);
  }
  source += '}return p.join(\'\');';
  /* eslint-disable-next-line no-new-func */
  return new Function('obj', source);
}

// ---- objects -------------------------------------------------------------------------------

// Child inherits the parent's prototype; the child's constructor calls the parent's itself.
function extend(Child, Parent) {
  Child.prototype = Object.create(Parent.prototype);
  Child.prototype.constructor = Child;
  Child.superclass = Parent.prototype;
  return Child;
}

// ---- drop-downs and requests (browser only) ------------------------------------------------

var DROPDOWNS = [
  { button: '#settings_btn', menu: '#settings_menu' },
  { button: '#links_btn', menu: '#links_menu' },
  { button: '#lang-curr', menu: '#lang-list' },
];

function closeDropdowns(except) {
  DROPDOWNS.forEach(function (d) {
    if (d === except) return;
    $(d.button).removeClass('active').attr('aria-expanded', 'false');
    if (d.menu) $(d.menu).removeClass('active');
  });
  if (!except) $('.tooltip').removeClass('active');
}

function toggleDropdown(d) {
  var open = !$(d.button).hasClass('active');
  closeDropdowns(d);
  $('.tooltip').removeClass('active');
  $(d.button).toggleClass('active', open).attr('aria-expanded', open ? 'true' : 'false');
  if (d.menu) $(d.menu).toggleClass('active', open);
  if (open) {
    var first = $(d.menu).find('a:visible, button:visible').first();
    if (first.length) setTimeout(function () { first.trigger('focus'); }, 0);
  }
}

function init() {
  $(document).on('click.dropdowns', function (e) {
    var target = $(e.target);
    for (var i = 0; i < DROPDOWNS.length; ++i) {
      var d = DROPDOWNS[i];
      if (target.closest(d.button).length) {
        toggleDropdown(d);
        return;
      }
    }
    closeDropdowns(null);
  });
  $(document).on('keydown.dropdowns', function (e) {
    if (e.key === 'Escape') closeDropdowns(null);
  });
}

function getCookie(name) {
  var parts = ('; ' + document.cookie).split('; ' + name + '=');
  return parts.length === 2 ? decodeURIComponent(parts.pop().split(';').shift()) : null;
}

function csrfSafeMethod(method) {
  return /^(GET|HEAD|OPTIONS|TRACE)$/i.test(method);
}

function sameOrigin(url) {
  var a = document.createElement('a');
  a.href = url;
  return a.protocol === location.protocol && a.host === location.host;
}

if (typeof jQuery !== 'undefined') {
  jQuery.ajaxSetup({
    beforeSend: function (xhr, settings) {
      if (!csrfSafeMethod(settings.type) && sameOrigin(settings.url)) {
        xhr.setRequestHeader('X-CSRFToken', getCookie('csrftoken'));
      }
    },
  });
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = { __: __, getLang: getLang, setLang: setLang, escapeHtml: escapeHtml, htmlText: htmlText, webAddress: webAddress,
                     formatSizeUnits: formatSizeUnits, tmpl: tmpl, extend: extend,
                     csrfSafeMethod: csrfSafeMethod };
}
