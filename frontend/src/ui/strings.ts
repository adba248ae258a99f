// Texts of the shared components.
export const uiStrings = {
  dismiss: 'Dismiss',
  notInThisBuild: 'This is not part of this build of Quarn yet.',
  cancel: 'Cancel',
  minimise: 'Minimise',
  maximise: 'Maximise or restore',
  close: 'Close',
  notices: 'Messages',
  retry: 'Try again',
};
