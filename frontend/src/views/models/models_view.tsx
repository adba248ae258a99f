// Models: the offline speech models, the hotword packages and the voiceprints.
import { useSignal } from '@preact/signals';
import { ViewSection } from '../../ui/view_section';
import { HotwordPackages } from './hotword_packages';
import { ModelCatalogue } from './model_catalogue';
import { modelsStrings as strings } from './strings';
import { Voiceprints } from './voiceprints';

export function ModelsView() {
  const modelChanges = useSignal(0);
  return (
    <ViewSection name="models" heading={strings.heading}>
      <ModelCatalogue onChange={() => modelChanges.value++} />
      <HotwordPackages />
      <Voiceprints generation={modelChanges.value} />
    </ViewSection>
  );
}
