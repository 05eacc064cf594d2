/* Vorla解压缩 page: the interface language.
 *
 * Loaded after the catalogs (assets/i18n/zh.js, en.js) and before every other
 * page script. The window's shell opens the page with "?lang=en" when the
 * desktop's language is not Chinese; without it the page is Chinese.
 *
 *   VLText.t(key, vars)   the text of `key` in the chosen language, with
 *                         "{name}" replaced by vars.name; a key the chosen
 *                         catalog lacks falls back to Chinese, then to the key
 *   VLText.lang           'zh' or 'en'
 *   VLText.apply(root)    fills the texts marked in the markup:
 *                         data-i18n (text), data-i18n-title, data-i18n-placeholder,
 *                         data-i18n-aria-label (attributes), and data-i18n-parts:
 *                         a text around the element's own child elements, which
 *                         stay as they are and take the places {0}, {1}, …
 *
 * Code decides by keys and codes, never by comparing texts.
 */
(function () {
  'use strict';

  var CATALOGS = window.VL_I18N || {};
  var asked = '';
  try { asked = new URLSearchParams(window.location.search).get('lang') || ''; } catch (e) { asked = ''; }
  var lang = asked === 'en' && CATALOGS.en ? 'en' : 'zh';
  var own = CATALOGS[lang] || {};
  var base = CATALOGS.zh || {};

  function t(key, vars) {
    var s = Object.prototype.hasOwnProperty.call(own, key) ? own[key]
      : Object.prototype.hasOwnProperty.call(base, key) ? base[key] : key;
    if (vars) {
      s = s.replace(/\{(\w+)\}/g, function (m, name) {
        return Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m;
      });
    }
    return s;
  }

  var ATTRS = [['data-i18n-title', 'title'], ['data-i18n-placeholder', 'placeholder'],
    ['data-i18n-aria-label', 'aria-label']];

  // The text of `key` around the child elements of `n`, kept in their order.
  function applyParts(n, key) {
    var kids = Array.prototype.slice.call(n.children);
    var pieces = t(key).split(/\{(\d+)\}/);
    var out = [];
    for (var i = 0; i < pieces.length; i++) {
      if (i % 2 === 0) { if (pieces[i]) out.push(document.createTextNode(pieces[i])); }
      else if (kids[Number(pieces[i])]) out.push(kids[Number(pieces[i])]);
    }
    n.replaceChildren.apply(n, out);
  }

  function apply(root) {
    var scope = root || document;
    Array.prototype.forEach.call(scope.querySelectorAll('[data-i18n-parts]'), function (n) {
      applyParts(n, n.getAttribute('data-i18n-parts'));
    });
    Array.prototype.forEach.call(scope.querySelectorAll('[data-i18n]'), function (n) {
      n.textContent = t(n.getAttribute('data-i18n'));
    });
    ATTRS.forEach(function (pair) {
      Array.prototype.forEach.call(scope.querySelectorAll('[' + pair[0] + ']'), function (n) {
        n.setAttribute(pair[1], t(n.getAttribute(pair[0])));
      });
    });
  }

  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  document.documentElement.classList.add('lang-' + lang);
  var titleKey = document.documentElement.getAttribute('data-i18n-doc-title');
  if (titleKey) document.title = t(titleKey);
  apply(document);

  window.VLText = Object.freeze({ lang: lang, t: t, apply: apply });
})();
