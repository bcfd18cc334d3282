// The Filtering page's rule dialog, as an administrator fills it in: Add in the open filter
// dialog, the macro, comparison and value by their places in the rule dialog's lists, Ok.
const button = (scope, t) => scope.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const openDialogs = (page, n) => page.waitForFunction(
  (k) => document.querySelectorAll('[data-kind=dialog]:not([hidden])').length === k, n);

export async function addFilterRule(page, filter, macro, comparison, value) {
  await button(filter, 'Add').click();
  await openDialogs(page, 2);
  const rule = page.locator('[data-kind=dialog]:not([hidden])').last();
  // The comparisons follow the macro: the server's answer to the change comes first.
  const seq = await page.evaluate(() => window.Wt.seq || 0);
  await rule.locator('select').nth(0).selectOption({ index: macro });
  await page.waitForFunction((s) => (window.Wt.seq || 0) > s, seq);
  await rule.locator('select').nth(1).selectOption({ index: comparison });
  await rule.locator('input[type=text], input:not([type])').first().fill(value);
  await button(rule, 'Ok').click();
  await openDialogs(page, 1);
}
